// Texts of the page in zh-CHT. Not translated yet: every text falls back to English.
import type { TextTable } from '../table';

const texts: TextTable = {};

export default texts;
