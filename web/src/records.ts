// Records that the native side sends to the page (event payloads), as the page reads them.

export interface LineRecord {
  id: string | number;
  description: string;
  name: string;
  need?: string | null;
  worker?: string | null;
  last?: string | null;
  detail?: string | null;
  unread?: number | null;
}

export interface PendingSend {
  tool?: string;
  target?: string;
  lang?: string;
  text?: string;
  subject?: string;
  editable?: boolean;
  markdown?: boolean;
}

export interface PendingAction extends PendingSend {
  id?: string;
  sends?: PendingSend[];
  line?: string;
}

export interface DraftEdit {
  index: number;
  text: string;
  subject?: string;
}

/** Where the ulo is, in window CSS pixels. */
export interface UloGeometry {
  x: number;
  y: number;
  r: number;
}
