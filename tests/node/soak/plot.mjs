// The figures of a soak run as a CSV and an SVG chart of our own: resident memory on the
// left axis, threads and open files on the right, replugs marked along the time axis.
import fs from 'node:fs';

export function write_csv(file, samples) {
  const lines = ['t_s,rss_kb,threads,open_files'];
  for (const s of samples) lines.push(`${s.t.toFixed(1)},${s.rss_kb},${s.threads},${s.fds}`);
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
}

function nice_max(v) {
  if (v <= 0) return 1;
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

export function write_svg(file, samples, { title, marks = [] }) {
  const W = 960, H = 420, L = 70, R = 70, T = 40, B = 50;
  const pw = W - L - R, ph = H - T - B;
  const t_max = Math.max(1, ...samples.map((s) => s.t));
  const mem_max = nice_max(Math.max(...samples.map((s) => s.rss_kb / 1024), 1) * 1.1);
  const cnt_max = nice_max(Math.max(...samples.map((s) => Math.max(s.threads, s.fds)), 1) * 1.1);
  const x = (t) => (L + (t / t_max) * pw).toFixed(1);
  const y_mem = (v) => (T + ph - (v / mem_max) * ph).toFixed(1);
  const y_cnt = (v) => (T + ph - (v / cnt_max) * ph).toFixed(1);
  const line = (pick, y, colour) => `<polyline fill="none" stroke="${colour}" stroke-width="1.5" points="${
    samples.map((s) => `${x(s.t)},${y(pick(s))}`).join(' ')}"/>`;
  const esc = (s) => String(s).replace(/[<>&]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;' }[c]));
  const out = [
    `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" font-family="sans-serif" font-size="12">`,
    `<rect width="${W}" height="${H}" fill="white"/>`,
    `<text x="${W / 2}" y="22" text-anchor="middle" font-size="14">${esc(title)}</text>`,
    `<rect x="${L}" y="${T}" width="${pw}" height="${ph}" fill="none" stroke="#999"/>`,
  ];
  for (let i = 0; i <= 5; i++) {
    const yy = T + ph - (i / 5) * ph;
    out.push(`<line x1="${L}" x2="${L + pw}" y1="${yy}" y2="${yy}" stroke="#eee"/>`);
    out.push(`<text x="${L - 6}" y="${yy + 4}" text-anchor="end" fill="#1f5fbf">${(mem_max * i / 5).toFixed(0)}</text>`);
    out.push(`<text x="${L + pw + 6}" y="${yy + 4}" fill="#333">${(cnt_max * i / 5).toFixed(0)}</text>`);
    const tt = (t_max * i) / 5;
    out.push(`<text x="${x(tt)}" y="${T + ph + 18}" text-anchor="middle">${tt.toFixed(0)}</text>`);
  }
  for (const m of marks) {
    out.push(`<line x1="${x(m.t)}" x2="${x(m.t)}" y1="${T}" y2="${T + ph}" stroke="#d9822b" stroke-dasharray="3,3"/>`);
  }
  if (samples.length > 1) {
    out.push(line((s) => s.rss_kb / 1024, y_mem, '#1f5fbf'));
    out.push(line((s) => s.threads, y_cnt, '#2a9d4a'));
    out.push(line((s) => s.fds, y_cnt, '#b03a8c'));
  }
  out.push(`<text x="${W / 2}" y="${H - 10}" text-anchor="middle">time (s); dashed: deck replugged</text>`);
  out.push(`<text x="16" y="${T + ph / 2}" transform="rotate(-90 16 ${T + ph / 2})" text-anchor="middle" fill="#1f5fbf">resident memory (MiB)</text>`);
  out.push(`<text x="${W - 16}" y="${T + ph / 2}" transform="rotate(90 ${W - 16} ${T + ph / 2})" text-anchor="middle"><tspan fill="#2a9d4a">threads</tspan> / <tspan fill="#b03a8c">open files</tspan></text>`);
  out.push('</svg>');
  fs.writeFileSync(file, `${out.join('\n')}\n`);
}
