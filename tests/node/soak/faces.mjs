// What the deck should show for a grid: the face line each cell holds after a full redraw,
// for the record types the soak uses (trimmed, as the simulator reports its cells).

const DEFAULT_IMAGES = {
  folder: 'def_folder.png', back: 'def_back.png', hotkey: 'def_key.png', url: 'def_web.png',
  open: 'def_app.png', soundboard: 'def_soundboard.png', multi: 'def_action.png',
};

const image_id = (file) => file.split('.')[0].slice(0, 16);

export function expected_cell(slot, record) {
  const r = record || {};
  const type = r.type || '';
  const image = r.image || DEFAULT_IMAGES[type] || '';
  if (!type && !image) return `BTN:${slot},000000,`;
  const colour = String(r.color ?? '141b29').replaceAll('#', '').trim();
  if (image) return `BTN_IMG:${slot},${colour},${image_id(image)},`;
  const text = String(r.title ?? '').toUpperCase().trim();
  return `BTN:${slot},${colour},${text}`.trim();
}

export function expected_cells(grid) {
  return Array.from({ length: 15 }, (_, s) => expected_cell(s, grid[String(s)]));
}

// The slots whose cell differs from what the grid asks for.
export function differing_slots(cells, grid) {
  const want = expected_cells(grid);
  return want.map((w, s) => (cells[s] === w ? null : s)).filter((s) => s !== null);
}
