// Thin client of the server's JSON API. The session travels in the
// palimor_session cookie, so every call is same-origin with credentials.

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
  }
}

const listeners = new Set();

// Called with the error whenever a call finds the session missing or ended.
export function onSessionLost(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export async function api(method, path, body, options = {}) {
  const init = { method, credentials: "same-origin", headers: { Accept: "application/json", ...(options.headers || {}) } };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError(0, `cannot reach the server (${e.message})`);
  }
  const text = await res.text();
  let data = null;
  if (text.trim() !== "") {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    let message;
    if (data && typeof data.error === "string") message = data.error;
    else if (text.trim() !== "") message = text.trim().slice(0, 300);
    else message = res.statusText || "request failed";
    const err = new ApiError(res.status, message, data);
    if (res.status === 401 && message === "authentication required" && options.sessionCheck !== false) {
      for (const fn of listeners) fn(err);
    }
    throw err;
  }
  return data;
}

export const get = (path, options) => api("GET", path, undefined, options);
export const post = (path, body, options) => api("POST", path, body, options);
export const put = (path, body, options) => api("PUT", path, body, options);
export const del = (path, options) => api("DELETE", path, undefined, options);

export const seg = (s) => encodeURIComponent(s);
