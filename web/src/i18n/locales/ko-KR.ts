// Texts of the page in ko-KR. Not translated yet: every text falls back to English.
import type { TextTable } from '../table';

const texts: TextTable = {};

export default texts;
