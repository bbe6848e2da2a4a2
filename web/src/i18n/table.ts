// A text table: groups whose leaves are texts, addressed by dotted keys ("common.homeLoading").
export interface TextTable {
  [name: string]: string | TextTable;
}
