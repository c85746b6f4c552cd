// Writing to many workspace contacts at once. The dialog that personalises and sends those
// e-mails is not built yet: until it is, a request to write does nothing.

export interface WriteSelection {
  /** The chosen contacts, by id. */
  contactIds?: string[];
  /** Everyone in this audience. */
  audienceId?: string;
}

/** Opens the dialog that writes to the selection under `title` ("3 people", an audience's name). */
export function openWriteToMany(selection: WriteSelection, title: string): void {
  void selection;
  void title;
}
