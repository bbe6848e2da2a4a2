// Texts of the page in ms-MY. Not translated yet: every text falls back to English.
import type { TextTable } from '../table';

const texts: TextTable = {};

export default texts;
