// Starts the phone stores: their first data from the page's tables, their writes into them, the
// announcement handler, and their window paths (the Open API calls them by these paths).
import type { PageTables } from '@/db';
import type { Row } from '@/db/sqlite';
import { pageBus } from '@/utils/emitter';
import { addAnnouncementListener } from '@/wire/announcements';
import { getNewDeviceSort, onAnnouncement, type Announcement } from './arrival';
import { bindDeviceWriter, temps, useDeviceDBStore, useDevicesStore, useOfflineStore, type PagePhone } from './devices';
import { bindTagWriter, useTagsStore } from './tags';

export function startPhoneStores(tables: PageTables | null): void {
  const devices = useDevicesStore();
  const db = useDeviceDBStore();
  const offline = useOfflineStore();
  const tags = useTagsStore();
  pageBus.on('otherInfoInit', (rows: PagePhone[]) => devices.initOtherInfo(rows));
  pageBus.on('deviceDBInit', (rows: PagePhone[]) => db.init(rows));
  pageBus.on('tagSqliteInit', (rows: Row[]) => tags.init(rows));
  if (tables) {
    tables.device.newSort = (row) => getNewDeviceSort(row as PagePhone);
    bindDeviceWriter(tables.device);
    bindTagWriter(tables.localTags);
  }
  addAnnouncementListener((record) => onAnnouncement(record as Announcement));

  window.storage.devicesStore = devices;
  window.storage.deviceDBStore = db;
  window.storage.offlineStore = offline;
  window.storage.temps = temps;
  window.storage.tagsStore = tags;
  window.tools.getNewDeviceSort = getNewDeviceSort;
  window.tools.uniqSerial = tags.uniqSerial;
}
