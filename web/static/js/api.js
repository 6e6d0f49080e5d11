// Requests to Tavro's HTTP API. Every failure becomes an Error whose message says in
// words what went wrong, so callers can show it as it is.

export class ApiError extends Error {}

const REASONS = {
  400: 'the request was refused as malformed',
  403: 'the request was refused',
  404: 'this function is not available in this Tavro',
  405: 'this function is not available in this Tavro',
  413: 'the file is too large',
  500: 'Tavro hit an internal error',
};

async function answer(response, what) {
  let body = null;
  const type = response.headers.get('Content-Type') || '';
  if (type.includes('json')) {
    try {
      body = await response.json();
    } catch {
      body = null;
    }
  }
  if (body && typeof body === 'object' && body.success === false) {
    throw new ApiError(`${what}: ${body.error || 'Tavro reported a failure without a reason'}`);
  }
  if (!response.ok) {
    const reason = (body && body.error) || REASONS[response.status] || `HTTP ${response.status}`;
    throw new ApiError(`${what}: ${reason} (HTTP ${response.status})`);
  }
  if (body === null) throw new ApiError(`${what}: Tavro answered something that is not JSON`);
  return body;
}

async function send(url, init, what) {
  let response;
  try {
    response = await fetch(url, { credentials: 'same-origin', cache: 'no-store', ...init });
  } catch {
    throw new ApiError(`${what}: Tavro cannot be reached. Is it still running?`);
  }
  return answer(response, what);
}

export function get_json(url, what = 'Loading', init = {}) {
  return send(url, { method: 'GET', ...init }, what);
}

export function post_json(url, body, what = 'Saving') {
  return send(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body ?? {}),
  }, what);
}

export function post_form(url, form, what = 'Uploading') {
  return send(url, { method: 'POST', body: form }, what);
}

// The parts this Tavro has (its subsystems' names), or null when Tavro cannot be asked.
export async function installed_subsystems() {
  try {
    const r = await get_json('/api/subsystems', 'Reading what this Tavro has');
    return Array.isArray(r?.subsystems) ? r.subsystems : null;
  } catch {
    return null;
  }
}
