"use strict";
(function () {
  // The token, when the service wants one, comes from the address: /#token=...
  const token = new URLSearchParams(location.hash.slice(1)).get("token");
  const headers = token ? { Authorization: "Bearer " + token } : {};
  const SVG = "http://www.w3.org/2000/svg";
  const ONLINE_MS = 10000;
  const CHART_MS = 60000;

  function get(path) {
    return fetch(path, { headers: headers, cache: "no-store" }).then(function (r) {
      if (!r.ok) throw new Error(path + ": HTTP " + r.status);
      return r.json();
    });
  }
  // Every text goes in through textContent: nothing from the plant becomes markup.
  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function shape(tag, attrs, text) {
    const e = document.createElementNS(SVG, tag);
    Object.keys(attrs).forEach(function (k) { e.setAttribute(k, String(attrs[k])); });
    if (text !== undefined) e.textContent = String(text);
    return e;
  }
  function put(id, text) { document.getElementById(id).textContent = text; }
  function value(inv, key) { return inv.values && key in inv.values ? inv.values[key] : "–"; }
  function clock(unix) {
    const d = new Date(unix * 1000);
    return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
  }

  function showOnline(d) {
    const body = document.querySelector("#inverters tbody");
    const labels = Array.from(document.querySelectorAll("#inverters thead th"), function (th) {
      return th.textContent;
    });
    body.replaceChildren();
    let up = 0;
    d.inverters.forEach(function (inv) {
      if (inv.up) up++;
      const tr = el("tr", null, inv.up ? "up" : "down");
      tr.setAttribute("data-serial", inv.serial);
      const event = inv.up ? inv.event_type + " " + inv.status +
        (inv.error_code ? " code " + inv.error_code : "") : "OFFLINE";
      const cells = [
        [inv.serial, "serial"], [inv.name || "–", "name"], [inv.up ? "up" : "down", "state"],
        [event, inv.event_type === "FAIL" ? "event fail" : "event"],
        [value(inv, "power"), "power num"], [value(inv, "day_yield"), "day-yield num"],
        [inv.total_energy === null ? "–" : inv.total_energy, "total num"],
        [inv.last_update_text || "never", "last"]];
      cells.forEach(function (c, i) {
        const td = el("td", c[0], c[1]);
        td.setAttribute("data-label", labels[i]);
        tr.appendChild(td);
      });
      body.appendChild(tr);
    });
    put("group-power", d.group ? d.group.power + " W" : "–");
    put("group-yield", d.group ? d.group.day_yield + " kWh" : "–");
    put("group-up", up + " of " + d.inverters.length);
    const dl = d.download;
    const failed = Object.keys(dl.failures).reduce(function (n, k) { return n + dl.failures[k]; }, 0);
    put("download", (dl.running ? "running…" : dl.last_time === null ? "none yet" :
      new Date(dl.last_time * 1000).toLocaleString() + " (" + dl.last_result + ")") +
      (dl.last_error ? ": " + dl.last_error : "") +
      (failed > 0 ? ", " + failed + " failed" : "") +
      (dl.store_read_failures > 0 ? ", " + dl.store_read_failures + " failed reads" : ""));
    put("updated", "updated " + d.now_text + (d.poll_time === null ? ", no poll yet" : ""));
  }

  function showErrors(d) {
    const list = document.getElementById("errors");
    list.replaceChildren();
    d.errors.forEach(function (e) {
      list.appendChild(el("li", e.text + (e.count > 1 ? " (" + e.count + " times)" : "")));
    });
    if (d.dropped > 0) list.appendChild(el("li", d.dropped + " more", "muted"));
    if (!list.firstChild) list.appendChild(el("li", "none", "muted"));
  }

  function axisMax(v) {
    if (!(v > 0)) return 1;
    const step = Math.pow(10, Math.floor(Math.log10(v)));
    return Math.ceil(v / step) * step;
  }

  function showToday(d) {
    const g = document.getElementById("today");
    g.replaceChildren();
    const L = 44, R = 556, T = 12, B = 212;
    const span = Math.max(1, d.end - d.start);
    const pmax = axisMax(Math.max.apply(null, [0].concat(d.points.map(function (p) { return p[1] / 1000; }))));
    const ymax = axisMax(Math.max.apply(null, [0].concat(d.points.map(function (p) { return p[2]; }))));
    const x = function (t) { return L + (R - L) * (t - d.start) / span; };
    for (let h = 0; h <= 24; h += 3) {
      const gx = L + (R - L) * h / 24;
      g.appendChild(shape("line", { x1: gx, y1: T, x2: gx, y2: B, class: "grid" }));
      g.appendChild(shape("text", { x: gx, y: B + 18, class: "tick", "text-anchor": "middle" },
        String(h).padStart(2, "0") + ":00"));
    }
    g.appendChild(shape("text", { x: L - 6, y: T + 10, class: "tick power", "text-anchor": "end" }, pmax));
    g.appendChild(shape("text", { x: R + 6, y: T + 10, class: "tick yield" }, ymax));
    g.appendChild(shape("line", { x1: L, y1: B, x2: R, y2: B, class: "axis" }));
    if (d.points.length === 0) {
      g.appendChild(shape("text", { x: 300, y: 110, class: "tick", "text-anchor": "middle" }, "no rows stored today"));
      return;
    }
    const line = function (index, max, scale, cls) {
      const pts = d.points.map(function (p) {
        return x(p[0]).toFixed(1) + "," + (B - (B - T) * p[index] * scale / max).toFixed(1);
      });
      g.appendChild(shape("polyline", { points: pts.join(" "), class: cls }));
    };
    line(1, pmax, 0.001, "power");
    line(2, ymax, 1, "yield");
  }

  function showWeek(d) {
    const g = document.getElementById("week");
    g.replaceChildren();
    const days = d.days.filter(function (r) { return r.serial === "group"; });
    const byDate = {};
    days.forEach(function (r) { byDate[r.date] = r; });
    const dates = [];
    const first = new Date(d.from + "T00:00:00");
    for (let i = 0; i < 7; i++) {
      const t = new Date(first.getFullYear(), first.getMonth(), first.getDate() + i);
      dates.push(t.getFullYear() + "-" + String(t.getMonth() + 1).padStart(2, "0") + "-" +
        String(t.getDate()).padStart(2, "0"));
    }
    const max = axisMax(Math.max.apply(null, [0].concat(days.map(function (r) { return r.day_yield_kwh; }))));
    const L = 20, R = 580, T = 24, B = 190, w = (R - L) / 7;
    g.appendChild(shape("line", { x1: L, y1: B, x2: R, y2: B, class: "axis" }));
    dates.forEach(function (date, i) {
      const r = byDate[date];
      const kwh = r ? r.day_yield_kwh : 0;
      const h = (B - T) * kwh / max;
      const cx = L + w * i + w / 2;
      g.appendChild(shape("rect", { x: cx - w * 0.35, y: B - h, width: w * 0.7, height: h, class: "bar" }));
      g.appendChild(shape("text", { x: cx, y: B - h - 6, class: "tick", "text-anchor": "middle" },
        r ? kwh.toFixed(1) : "–"));
      g.appendChild(shape("text", { x: cx, y: B + 18, class: "tick", "text-anchor": "middle" }, date.slice(5)));
    });
  }

  function fail(e) { put("updated", String(e.message || e)); }
  function refreshOnline() {
    get("api/online").then(showOnline).catch(fail);
    get("api/errors").then(showErrors).catch(fail);
  }
  function refreshCharts() {
    get("api/series").then(showToday).catch(fail);
    get("api/days").then(showWeek).catch(fail);
  }
  refreshOnline();
  refreshCharts();
  setInterval(refreshOnline, ONLINE_MS);
  setInterval(refreshCharts, CHART_MS);
})();
