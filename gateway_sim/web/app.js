// The test Gateway's page: live state of every device over /ui/ws, the robot's path, and
// buttons that send the sample commands, STOP and any command typed in. Everything a device
// sent is put in as text (textContent), never as markup; a camera frame is shown only once
// the browser has decoded it as a JPEG; the path is drawn from numbers only.
'use strict';

(() => {
  const maxEntries = 50;  // as many as the Gateway keeps per device
  const maxTrailPoints = 2000;  // as many as the Gateway keeps per device
  const devices = new Map();  // shown id -> the device's card and its parts
  const sentFrom = new Map();  // request ref -> card, for the answer
  let socket = null;
  let nextRef = 0;

  const pad = (n, width) => String(n).padStart(width, '0');
  function clock(ms) {
    if (typeof ms !== 'number') return '—';
    const t = new Date(ms);
    return `${pad(t.getHours(), 2)}:${pad(t.getMinutes(), 2)}:${pad(t.getSeconds(), 2)}.${pad(t.getMilliseconds(), 3)}`;
  }
  const text = (value) => (value === null || value === undefined) ? '—'
    : typeof value === 'string' ? value : JSON.stringify(value);
  const isNumber = (value) => typeof value === 'number';
  const fixed = (value, digits) => isNumber(value) ? value.toFixed(digits) : text(value);

  function element(tag, className, content) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  }

  function setLink(label, kind) {
    const link = document.getElementById('link');
    link.textContent = label;
    link.className = `badge ${kind}`;
  }

  // ---- one card per device ----------------------------------------------------------

  function cardFor(id) {
    let device = devices.get(id);
    if (device) return device;
    const card = document.getElementById('device-card').content.firstElementChild.cloneNode(true);
    card.dataset.device = id;
    const part = (selector) => card.querySelector(selector);
    device = {
      card, frameShown: 0, frameWanted: 0, trail: [],
      id: part('.device-id'), state: part('.state'), since: part('.since'),
      stale: part('.stale'), simulated: part('.simulated'),
      frame: part('.frame'), frameNote: part('.frame-note'), frameOverlay: part('.frame-overlay'),
      canvas: part('.trail'), trailNote: part('.trail-note'),
      status: part('.status'), statusAt: part('.status-at'), traffic: part('.traffic'),
      reply: part('.reply'),
      commands: part('.commands tbody'), commandRows: new Map(), commandLabels: labelsOf(part('.commands')),
      services: part('.services tbody'), serviceRows: new Map(), serviceLabels: labelsOf(part('.services')),
    };
    device.id.textContent = id;
    for (const form of card.querySelectorAll('form[data-command]')) {
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        sendCommand(id, device, form);
      });
    }
    part('.stop-form').addEventListener('submit', (event) => {
      event.preventDefault();
      send(device, { type: 'stop', device: id });
    });
    const freeForm = part('.free-form');
    freeForm.addEventListener('submit', (event) => {
      event.preventDefault();
      sendFreeForm(id, device, freeForm);
    });
    document.getElementById('no-devices').hidden = true;
    const main = document.getElementById('devices');
    const after = [...devices.keys()].filter((other) => other > id).sort()[0];
    main.insertBefore(card, after === undefined ? null : devices.get(after).card);
    devices.set(id, device);
    drawTrail(device);
    return device;
  }

  // The column names of a table, which a narrow page shows beside each cell.
  const labelsOf = (table) => [...table.querySelectorAll('thead th')].map((th) => th.textContent);

  function definitions(list, pairs) {
    list.replaceChildren();
    for (const [term, value, extra] of pairs) {
      list.append(element('dt', '', term));
      const dd = element('dd', '', value);
      if (extra) dd.append(extra);
      list.append(dd);
    }
  }

  // The members every bridge sends, laid out for people; any other member as its JSON.
  function statusPairs(status) {
    const pairs = [];
    const rest = { ...status };
    const take = (key) => { const value = rest[key]; delete rest[key]; return value; };
    if ('position' in rest) {
      const p = take('position');
      pairs.push(['position', p && isNumber(p.x) && isNumber(p.y) ? `x ${fixed(p.x, 3)} m, y ${fixed(p.y, 3)} m` : text(p)]);
    }
    if ('orientation' in rest) {
      const o = take('orientation');
      pairs.push(['heading', o && isNumber(o.yaw) ? `${(o.yaw * 180 / Math.PI).toFixed(1)}° (yaw ${fixed(o.yaw, 3)} rad)` : text(o)]);
    }
    if ('linear_velocity' in rest) pairs.push(['linear velocity', `${fixed(take('linear_velocity'), 3)} m/s`]);
    if ('angular_velocity' in rest) pairs.push(['angular velocity', `${fixed(take('angular_velocity'), 3)} rad/s`]);
    if ('battery' in rest) {
      const battery = take('battery');
      let meter;
      if (isNumber(battery)) {
        meter = element('meter');
        Object.assign(meter, { min: 0, max: 100, low: 20, optimum: 100, value: battery });
      }
      pairs.push(['battery', isNumber(battery) ? `${battery.toFixed(1)} % ` : text(battery), meter]);
    }
    for (const key of ['simulated', 'stale']) {
      if (!(key in rest)) continue;
      const flag = take(key);
      pairs.push([key, typeof flag === 'boolean' ? (flag ? 'yes' : 'no') : text(flag)]);
    }
    if ('timestamp' in rest) {
      const timestamp = take('timestamp');
      pairs.push(['timestamp', isNumber(timestamp) ? `${clock(timestamp)} (${timestamp})` : text(timestamp)]);
    }
    for (const [key, value] of Object.entries(rest)) pairs.push([key, text(value)]);
    return pairs;
  }

  function showDevice(d) {
    const device = cardFor(d.id);
    const refused = !d.connected && typeof d.refused === 'string';
    device.state.textContent = d.connected ? 'connected' : refused ? `refused: ${d.refused}` : 'disconnected';
    device.state.className = `state badge ${d.connected ? 'ok' : 'bad'}`;
    const refusals = d.refusals ? `, ${d.refusals} refused` : '';
    device.since.textContent = `since ${clock(d.since)}, ${d.connections} connection${d.connections === 1 ? '' : 's'}${refusals}`;
    const status = d.status && typeof d.status === 'object' ? d.status : null;
    if (status) {
      definitions(device.status, statusPairs(status));
      device.statusAt.textContent = `at ${clock(d.status_at)}`;
    }
    device.stale.hidden = !(d.connected && status && status.stale === true);
    device.simulated.hidden = !(d.connected && status && status.simulated === true);
    device.frameOverlay.hidden = !(device.frameShown > 0 && d.frame_stream === 'stopped');
    const size = Array.isArray(d.frame_size) ? ` (${d.frame_size[0]}×${d.frame_size[1]})` : '';
    definitions(device.traffic, [
      ['status updates', `${d.status_per_second}/s, ${d.status_updates} in all`],
      ['camera frames', `${d.frames_per_second}/s, ${d.frames} in all${size}` +
        (d.frames_rejected ? `, ${d.frames_rejected} not JPEG` : '')],
      ['command responses', String(d.command_responses)],
      ['service requests', String(d.service_requests)],
    ]);
  }

  function showFrame(f) {
    const device = devices.get(f.device);
    if (!device) return;
    const wanted = ++device.frameWanted;
    const probe = new Image();
    probe.src = `data:image/jpeg;base64,${f.jpeg_base64}`;
    probe.decode().then(() => {
      if (wanted < device.frameShown) return;  // a newer frame is already up
      device.frameShown = wanted;
      device.frame.src = probe.src;
      device.frame.hidden = false;
      device.frameOverlay.hidden = true;  // a new frame: the stream is live
      device.frameNote.textContent = `${f.width}×${f.height}, ${clock(f.at)}`;
    }, () => {
      device.frameNote.textContent = `a frame at ${clock(f.at)} did not decode as a JPEG`;
    });
  }

  // Newest first; one row per entry, replaced in place when its answer comes.
  function showRow(body, rows, labels, number, cells, statusClass) {
    const row = element('tr');
    cells.forEach(([value, className], column) => {
      const cell = element('td', className || '', value);
      cell.dataset.label = labels[column] || '';
      row.append(cell);
    });
    if (statusClass) row.classList.add(`row-${statusClass}`);
    const old = rows.get(number);
    if (old) {
      old.replaceWith(row);
    } else {
      const newer = [...rows.keys()].filter((n) => n > number).sort((a, b) => a - b)[0];
      const next = newer === undefined ? body.firstChild : rows.get(newer).nextSibling;
      body.insertBefore(row, next);
    }
    rows.set(number, row);
    while (rows.size > maxEntries) {
      const oldest = Math.min(...rows.keys());
      rows.get(oldest).remove();
      rows.delete(oldest);
    }
    return row;
  }

  const outcome = (status) => status === 'sent' ? 'pending'
    : (status === 'error' || status === 'failed') ? 'bad' : 'ok';

  function showCommand(c) {
    const device = devices.get(c.device) || cardFor(c.device);
    const row = showRow(device.commands, device.commandRows, device.commandLabels, c.number, [
      [clock(c.sent_at)], [text(c.command_id), 'id'], [text(c.command_type), 'type'],
      [c.params && Object.keys(c.params).length ? text(c.params) : '—', 'json'],
      [text(c.status), 'status'], [clock(c.answered_at)], [c.response ? text(c.response) : '—', 'json'],
    ], outcome(c.status));
    row.dataset.commandId = text(c.command_id);
  }

  function showService(s) {
    const device = devices.get(s.device) || cardFor(s.device);
    const row = showRow(device.services, device.serviceRows, device.serviceLabels, s.number, [
      [clock(s.received_at)], [text(s.request_id), 'id'], [text(s.service), 'type'],
      [s.request && Object.keys(s.request).length ? text(s.request) : '—', 'json'],
      [s.answer ? clock(s.answered_at) : 'not answered'], [s.answer ? text(s.answer) : '—', 'json'],
    ], s.answer ? 'ok' : 'pending');
    row.dataset.requestId = text(s.request_id);
  }

  function showReply(r) {
    const device = sentFrom.get(r.ref);
    sentFrom.delete(r.ref);
    if (!device) return;
    say(device, r.ok ? `sent as ${text(r.command_id)}` : `not sent: ${text(r.message)}`, r.ok);
  }

  // ---- the path ---------------------------------------------------------------------

  const finite = (value) => typeof value === 'number' && Number.isFinite(value);

  function showTrail(t) {
    const device = devices.get(t.device);
    if (!device || !Array.isArray(t.points)) return;
    if (t.restart) device.trail = [];
    for (const point of t.points) {
      if (!Array.isArray(point) || !finite(point[0]) || !finite(point[1])) continue;
      device.trail.push({ x: point[0], y: point[1], yaw: finite(point[2]) ? point[2] : null, starts: point[3] === true });
    }
    if (device.trail.length > maxTrailPoints) device.trail.splice(0, device.trail.length - maxTrailPoints);
    drawTrail(device);
  }

  // The longest of 1, 2 or 5 times a power of ten that is at most `limit`.
  function niceLength(limit) {
    const power = 10 ** Math.floor(Math.log10(limit));
    for (const step of [5, 2, 1]) if (step * power <= limit) return step * power;
    return power;
  }
  const metres = (length) => length >= 1 ? `${length} m` : `${Math.round(length * 100)} cm`;

  // North up, east right, equal scale on both axes, fitted to the whole path; a grid at the
  // scale bar's length, the start as a ring, the newest position as an arrow along the heading.
  function drawTrail(device) {
    const canvas = device.canvas;
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== width || canvas.height !== height) Object.assign(canvas, { width, height });
    const ctx = canvas.getContext('2d');
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = '#fbfcfe';
    ctx.fillRect(0, 0, width, height);
    const trail = device.trail;
    canvas.dataset.points = String(trail.length);
    if (trail.length === 0) {
      device.trailNote.textContent = 'no position yet';
      return;
    }
    ctx.scale(ratio, ratio);
    const w = width / ratio;
    const h = height / ratio;
    let [minX, maxX, minY, maxY] = [Infinity, -Infinity, Infinity, -Infinity];
    for (const p of trail) {
      minX = Math.min(minX, p.x); maxX = Math.max(maxX, p.x);
      minY = Math.min(minY, p.y); maxY = Math.max(maxY, p.y);
    }
    // At least a metre each way, so that a robot standing still is not blown up to the whole view.
    const margin = 18;
    const scale = Math.min((w - 2 * margin) / Math.max(maxX - minX, 1), (h - 2 * margin) / Math.max(maxY - minY, 1));
    const midX = (minX + maxX) / 2;
    const midY = (minY + maxY) / 2;
    const px = (x) => w / 2 + (x - midX) * scale;
    const py = (y) => h / 2 - (y - midY) * scale;

    const bar = niceLength((w - 2 * margin) / 3 / scale);
    ctx.strokeStyle = '#e6e9f0';
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let x = Math.ceil((midX - w / 2 / scale) / bar) * bar; px(x) <= w; x += bar) {
      ctx.moveTo(Math.round(px(x)) + 0.5, 0); ctx.lineTo(Math.round(px(x)) + 0.5, h);
    }
    for (let y = Math.ceil((midY - h / 2 / scale) / bar) * bar; py(y) >= 0; y += bar) {
      ctx.moveTo(0, Math.round(py(y)) + 0.5); ctx.lineTo(w, Math.round(py(y)) + 0.5);
    }
    ctx.stroke();

    ctx.strokeStyle = '#2f6fd6';
    ctx.lineWidth = 2;
    ctx.lineJoin = 'round';
    ctx.beginPath();
    trail.forEach((p, i) => (i === 0 || p.starts ? ctx.moveTo(px(p.x), py(p.y)) : ctx.lineTo(px(p.x), py(p.y))));
    ctx.stroke();

    const first = trail[0];
    ctx.strokeStyle = '#677085';
    ctx.beginPath();
    ctx.arc(px(first.x), py(first.y), 4, 0, 2 * Math.PI);
    ctx.stroke();

    const last = trail[trail.length - 1];
    ctx.save();
    ctx.translate(px(last.x), py(last.y));
    ctx.fillStyle = '#b3261e';
    if (last.yaw === null) {
      ctx.beginPath();
      ctx.arc(0, 0, 5, 0, 2 * Math.PI);
      ctx.fill();
    } else {
      ctx.rotate(-last.yaw);  // the canvas's y grows downwards
      ctx.beginPath();
      ctx.moveTo(12, 0); ctx.lineTo(-6, 7); ctx.lineTo(-2, 0); ctx.lineTo(-6, -7);
      ctx.closePath();
      ctx.fill();
    }
    ctx.restore();

    const barPixels = bar * scale;
    ctx.strokeStyle = '#1d2330';
    ctx.fillStyle = '#1d2330';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(margin, h - 10); ctx.lineTo(margin + barPixels, h - 10);
    ctx.moveTo(margin, h - 14); ctx.lineTo(margin, h - 6);
    ctx.moveTo(margin + barPixels, h - 14); ctx.lineTo(margin + barPixels, h - 6);
    ctx.stroke();
    ctx.font = '12px system-ui, sans-serif';
    ctx.fillText(metres(bar), margin + barPixels + 6, h - 6);
    canvas.dataset.scaleBar = String(bar);

    const heading = last.yaw === null ? 'no heading' : `heading ${(last.yaw * 180 / Math.PI).toFixed(1)}°`;
    // toFixed keeps the sign of a small negative number: "-0.00".
    const at = (value) => value.toFixed(2).replace(/^-(0\.0+)$/, '$1');
    device.trailNote.textContent = `path of the last ${trail.length} position${trail.length === 1 ? '' : 's'}; ` +
      `now x ${at(last.x)} m, y ${at(last.y)} m, ${heading}; grid ${metres(bar)}`;
  }

  // ---- the buttons ----------------------------------------------------------------

  function say(device, message, ok) {
    device.reply.textContent = message;
    device.reply.className = `reply ${ok ? 'muted' : 'bad'}`;
  }

  function send(device, request) {
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      say(device, 'not sent: the page is not connected to the Gateway', false);
      return;
    }
    const ref = ++nextRef;
    sentFrom.set(ref, device);
    if (sentFrom.size > 100) sentFrom.delete(sentFrom.keys().next().value);
    socket.send(JSON.stringify({ ...request, ref }));
  }

  function sendCommand(id, device, form) {
    const params = {};
    for (const input of form.querySelectorAll('input')) {
      if (input.type === 'number') {
        if (input.value.trim() === '') continue;  // left out: the skill's default
        const value = Number(input.value);
        if (!Number.isFinite(value)) {
          say(device, `${input.name} must be a number`, false);
          return;
        }
        params[input.name] = value;
      } else {
        params[input.name] = input.value;
      }
    }
    send(device, { type: 'send_command', device: id, command_type: form.dataset.command, params });
  }

  // The Gateway checks the type and the size as well; this only says early what it would.
  function sendFreeForm(id, device, form) {
    const type = form.elements.command_type.value.trim();
    if (!/^[A-Z0-9_]{1,64}$/.test(type)) {
      say(device, 'the type must be 1 to 64 capital letters, digits or _', false);
      return;
    }
    const written = form.elements.params.value.trim();
    let params;
    try {
      params = written === '' ? {} : JSON.parse(written);
    } catch (error) {
      say(device, `the parameters are not JSON: ${error.message}`, false);
      return;
    }
    if (params === null || typeof params !== 'object' || Array.isArray(params)) {
      say(device, 'the parameters must be a JSON object, such as {"seconds": 2}', false);
      return;
    }
    send(device, { type: 'send_command', device: id, command_type: type, params });
  }

  // ---- the live socket --------------------------------------------------------------

  function apply(update) {
    if (update.reset) {
      for (const device of devices.values()) device.card.remove();
      devices.clear();
      document.getElementById('no-devices').hidden = false;
    }
    for (const d of update.devices) showDevice(d);
    for (const c of update.commands) showCommand(c);
    for (const s of update.services) showService(s);
    for (const f of update.frames) showFrame(f);
    for (const t of update.trails || []) showTrail(t);
    for (const r of update.replies) showReply(r);
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    socket = new WebSocket(`${scheme}${location.host}/ui/ws`);
    socket.addEventListener('open', () => setLink('live', 'ok'));
    socket.addEventListener('close', () => {
      setLink('disconnected, retrying…', 'bad');
      setTimeout(connect, 2000);
    });
    socket.addEventListener('message', (event) => {
      let update;
      try {
        update = JSON.parse(event.data);
      } catch {
        return;
      }
      if (update && update.type === 'update') apply(update);
    });
  }

  let resizing = 0;
  window.addEventListener('resize', () => {
    cancelAnimationFrame(resizing);
    resizing = requestAnimationFrame(() => { for (const device of devices.values()) drawTrail(device); });
  });

  connect();
})();
