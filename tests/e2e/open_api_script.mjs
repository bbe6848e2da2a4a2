// A script's connection to the Open API in the end-to-end tests: one request at a time, each
// answered by the next message.
export async function openScript(port) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}`);
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error(`nothing listens on the Open API port ${port}`));
  });
  const replies = [];
  let waiting = null;
  socket.onmessage = (e) => {
    replies.push(JSON.parse(String(e.data)));
    waiting?.();
  };
  return {
    async ask(request, timeout = 20000) {
      replies.length = 0;
      socket.send(JSON.stringify(request));
      const end = Date.now() + timeout;
      while (replies.length === 0) {
        if (Date.now() > end) throw new Error(`no answer to ${JSON.stringify(request)}`);
        await new Promise((r) => {
          waiting = r;
          setTimeout(r, 200);
        });
      }
      return replies.shift();
    },
    close: () => socket.close(),
  };
}
