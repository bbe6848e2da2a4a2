// A program whose first thread ends while a second one runs on, as a helper that is being ended
// looks for a while: the kernel then shows the first thread as a zombie, but the process still
// holds all it held.
//
//   first-thread-ends <ready-file> [listen]
//
// With "listen", the second thread listens on 0.0.0.0 on a port the system picks, so that no
// other program can take the port between a test choosing it and this one binding it. Then it
// writes "ready\n" (with "listen": "ready <port>\n") to <ready-file> and waits to be killed; the
// first thread ends once the file is there. The file is written beside and renamed into place,
// so a reader never sees it half written.
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

struct Job {
  std::string ready_file;
  bool listen = false;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
  bool written = false;
};

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::_Exit(2);
}

// The port of a new listener on 0.0.0.0 that the system chose.
unsigned listen_anywhere() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  return ntohs(address.sin_port);
}

void* run_on(void* data) {
  auto* job = static_cast<Job*>(data);
  std::string text = job->listen ? "ready " + std::to_string(listen_anywhere()) + "\n" : "ready\n";
  std::string aside = job->ready_file + ".part";
  {
    std::ofstream out(aside);
    out << text;
    out.close();
    if (!out) fail("write ready file");
  }
  if (std::rename(aside.c_str(), job->ready_file.c_str()) != 0) fail("rename ready file");
  pthread_mutex_lock(&job->mutex);
  job->written = true;
  pthread_cond_signal(&job->ready);
  pthread_mutex_unlock(&job->mutex);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "listen") != 0)) {
    std::fprintf(stderr, "usage: first-thread-ends <ready-file> [listen]\n");
    return 2;
  }
  static Job job;
  job.ready_file = argv[1];
  job.listen = argc == 3;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, run_on, &job) != 0) return 2;
  pthread_mutex_lock(&job.mutex);
  while (!job.written) pthread_cond_wait(&job.ready, &job.mutex);
  pthread_mutex_unlock(&job.mutex);
  pthread_exit(nullptr);
}
