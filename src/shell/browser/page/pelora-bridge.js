// window.pelora for a page served by the browser bridge. Bound calls are POSTed to the bridge (the
// token travels in the HttpOnly cookie the first page load set); front-end events arrive over one
// EventSource opened as soon as this script runs, so events emitted after that are never missed.
(function () {
  'use strict';
  if (window.pelora && window.pelora.backend) return;

  const listeners = new Map();
  // A page opened with ?token= may also name the token itself, for browsers that keep no cookies.
  const token = new URLSearchParams(window.location.search).get('token');
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers['X-Pelora-Token'] = token;

  function deliver(name, args) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    for (const handler of Array.from(handlers)) {
      try {
        handler(...args);
      } catch (err) {
        console.error('[pelora] handler of "' + name + '" failed:', err);
      }
    }
  }

  const eventsURL = '/__pelora/events' + (token ? '?token=' + encodeURIComponent(token) : '');
  const source = new EventSource(eventsURL);
  source.onmessage = (ev) => {
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch (err) {
      console.error('[pelora] unreadable event:', err);
      return;
    }
    deliver(msg.name, Array.isArray(msg.args) ? msg.args : []);
  };

  async function call(service, method, ...args) {
    const resp = await fetch('/__pelora/call', {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers,
      body: JSON.stringify({ service, method, args }),
    });
    let body = null;
    try {
      // The same decoding as resp.json(), but of the whole body at once: the engine decodes a body
      // of many MiB (a previewed document's text) much faster in one piece than as it arrives.
      body = JSON.parse(new TextDecoder().decode(await resp.arrayBuffer()));
    } catch (err) {
      body = null;
    }
    if (body && body.ok === true) return body.result === undefined ? null : body.result;
    if (body && typeof body.error === 'string') throw new Error(body.error);
    throw new Error('bridge call ' + service + '.' + method + ' failed: HTTP ' + resp.status);
  }

  function on(name, handler) {
    let handlers = listeners.get(name);
    if (!handlers) {
      handlers = new Set();
      listeners.set(name, handlers);
    }
    handlers.add(handler);
    return () => {
      handlers.delete(handler);
    };
  }

  async function services() {
    const resp = await fetch('/__pelora/services', { credentials: 'same-origin', cache: 'no-store', headers });
    if (!resp.ok) throw new Error('bridge services failed: HTTP ' + resp.status);
    return resp.json();
  }

  window.pelora = Object.freeze({ call, on, services, backend: 'browser', __emit: deliver });
})();
