// The test Gateway's page: live state of every device over /ui/ws, and buttons that send
// the sample commands. Everything a device sent is put in as text (textContent), never as
// markup; a camera frame is shown only once the browser has decoded it as a JPEG.
'use strict';

(() => {
  const maxEntries = 50;  // as many as the Gateway keeps per device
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
      card, frameShown: 0, frameWanted: 0,
      id: part('.device-id'), state: part('.state'), since: part('.since'),
      frame: part('.frame'), frameNote: part('.frame-note'),
      status: part('.status'), statusAt: part('.status-at'), traffic: part('.traffic'),
      reply: part('.reply'),
      commands: part('.commands tbody'), commandRows: new Map(),
      services: part('.services tbody'), serviceRows: new Map(),
    };
    device.id.textContent = id;
    for (const form of card.querySelectorAll('form[data-command]')) {
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        sendCommand(id, device, form);
      });
    }
    document.getElementById('no-devices').hidden = true;
    const main = document.getElementById('devices');
    const after = [...devices.keys()].filter((other) => other > id).sort()[0];
    main.insertBefore(card, after === undefined ? null : devices.get(after).card);
    devices.set(id, device);
    return device;
  }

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
    if ('simulated' in rest) {
      const simulated = take('simulated');
      pairs.push(['simulated', typeof simulated === 'boolean' ? (simulated ? 'yes' : 'no') : text(simulated)]);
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
    device.state.textContent = d.connected ? 'connected' : 'disconnected';
    device.state.className = `state badge ${d.connected ? 'ok' : 'bad'}`;
    device.since.textContent = `since ${clock(d.since)}, ${d.connections} connection${d.connections === 1 ? '' : 's'}`;
    if (d.status && typeof d.status === 'object') {
      definitions(device.status, statusPairs(d.status));
      device.statusAt.textContent = `at ${clock(d.status_at)}`;
    }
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
      device.frameNote.textContent = `${f.width}×${f.height}, ${clock(f.at)}`;
    }, () => {
      device.frameNote.textContent = `a frame at ${clock(f.at)} did not decode as a JPEG`;
    });
  }

  // Newest first; one row per entry, replaced in place when its answer comes.
  function showRow(body, rows, number, cells, statusClass) {
    const row = element('tr');
    for (const [value, className] of cells) row.append(element('td', className || '', value));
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
    const row = showRow(device.commands, device.commandRows, c.number, [
      [clock(c.sent_at)], [text(c.command_id), 'id'], [text(c.command_type), 'type'],
      [c.params && Object.keys(c.params).length ? text(c.params) : '—', 'json'],
      [text(c.status), 'status'], [clock(c.answered_at)], [c.response ? text(c.response) : '—', 'json'],
    ], outcome(c.status));
    row.dataset.commandId = text(c.command_id);
  }

  function showService(s) {
    const device = devices.get(s.device) || cardFor(s.device);
    const row = showRow(device.services, device.serviceRows, s.number, [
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
    device.reply.textContent = r.ok ? `sent as ${text(r.command_id)}` : `not sent: ${text(r.message)}`;
    device.reply.className = `reply ${r.ok ? 'muted' : 'bad'}`;
  }

  // ---- the buttons ----------------------------------------------------------------

  function sendCommand(id, device, form) {
    const params = {};
    for (const input of form.querySelectorAll('input')) {
      if (input.type === 'number') {
        if (input.value.trim() === '') continue;  // left out: the skill's default
        const value = Number(input.value);
        if (!Number.isFinite(value)) {
          device.reply.textContent = `${input.name} must be a number`;
          device.reply.className = 'reply bad';
          return;
        }
        params[input.name] = value;
      } else {
        params[input.name] = input.value;
      }
    }
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      device.reply.textContent = 'not sent: the page is not connected to the Gateway';
      device.reply.className = 'reply bad';
      return;
    }
    const ref = ++nextRef;
    sentFrom.set(ref, device);
    if (sentFrom.size > 100) sentFrom.delete(sentFrom.keys().next().value);
    socket.send(JSON.stringify({ type: 'send_command', ref, device: id, command_type: form.dataset.command, params }));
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

  connect();
})();
