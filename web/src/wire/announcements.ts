// The listeners of the client center's stream announcements: each is called, in order, with the
// parsed `VideoFrame` record of every announcement. The page's main module registers the device
// store's handler; the channel to the client center hands its records to `announce`.
export type AnnouncementListener = (record: Record<string, unknown>) => unknown;

export const announcementListeners: AnnouncementListener[] = [];

export function addAnnouncementListener(listener: AnnouncementListener): void {
  announcementListeners.push(listener);
}

export function announce(record: Record<string, unknown>): void {
  for (const listener of announcementListeners) {
    try {
      const done = listener(record);
      if (done instanceof Promise) done.catch((error: unknown) => console.error('emit error', error));
    } catch (error) {
      console.error('emit error', error);
    }
  }
}
