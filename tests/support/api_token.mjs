// The API token as a user's script finds it: the file api-token in Tavro's runtime folder
// ($XDG_RUNTIME_DIR/tavro), and the headers that present it.
import fs from 'node:fs';
import path from 'node:path';

export function token_file(runtime_dir = process.env.XDG_RUNTIME_DIR) {
  return path.join(runtime_dir, 'tavro', 'api-token');
}

// The token, or null while there is no file yet.
export function read_api_token(runtime_dir) {
  try {
    return fs.readFileSync(token_file(runtime_dir), 'utf8').trim() || null;
  } catch {
    return null;
  }
}

export function auth_headers(token, headers = {}) {
  return token ? { ...headers, Authorization: `Bearer ${token}` } : headers;
}
