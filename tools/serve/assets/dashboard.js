"use strict";
(function () {
  // What went wrong on this page (script errors, refused loads, failed requests) and whether it
  // asked another origin for anything, kept on the root element for anyone who checks the page.
  const problems = [];
  function problem(text) {
    problems.push(String(text));
    document.documentElement.dataset.problems = problems.join(" | ");
  }
  window.addEventListener("error", function (e) {
    problem(e.message || "failed to load " + (e.target && (e.target.src || e.target.href)));
  }, true);
  window.addEventListener("unhandledrejection", function (e) { problem(e.reason); });
  document.addEventListener("securitypolicyviolation", function (e) {
    problem("refused by the page's policy: " + e.blockedURI);
  });
  const consoleError = console.error;
  console.error = function () {
    problem(Array.prototype.join.call(arguments, " "));
    consoleError.apply(console, arguments);
  };
  function checkPage() {
    const foreign = performance.getEntriesByType("resource").map(function (e) { return e.name; })
      .filter(function (u) { return new URL(u, location.href).origin !== location.origin; });
    document.documentElement.dataset.foreign = foreign.join(" ");
    performance.getEntriesByType("resource").forEach(function (e) {
      if (e.responseStatus >= 400) problem(e.name + ": HTTP " + e.responseStatus);
    });
    // How the page is laid out: which layout, whether anything sticks out sideways, and the
    // smallest text shown.
    const root = document.documentElement;
    root.dataset.layout = matchMedia("(max-width: 640px)").matches ? "phone" : "desktop";
    root.dataset.overflow = String(root.scrollWidth > window.innerWidth);
    let smallest = Infinity;
    document.querySelectorAll("body *").forEach(function (e) {
      if (e.children.length || !e.textContent.trim() || !e.getClientRects().length) return;
      smallest = Math.min(smallest, parseFloat(getComputedStyle(e).fontSize));
    });
    root.dataset.smallestText = String(smallest);
    root.dataset.background = getComputedStyle(document.body).backgroundColor;
  }
  document.documentElement.dataset.problems = "";

  // The token, when the service wants one, comes from the address (/#token=...); it is kept for
  // the tab so that the page's own links can use the address for the inverter pages.
  const fromHash = new URLSearchParams(location.hash.slice(1)).get("token");
  if (fromHash) {
    sessionStorage.setItem("quor-token", fromHash);
    history.replaceState(null, "", location.pathname);
  }
  const token = sessionStorage.getItem("quor-token");
  const headers = token ? { Authorization: "Bearer " + token } : {};
  const SVG = "http://www.w3.org/2000/svg";
  const ONLINE_MS = 10000;
  const CHART_MS = 60000;
  const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

  function get(path) {
    return fetch(path, { headers: headers, cache: "no-store" }).then(function (r) {
      return r.json().then(function (body) {
        if (!r.ok) throw new Error(path + ": " + (body.error || "HTTP " + r.status));
        return body;
      });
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
  function byId(id) { return document.getElementById(id); }
  function put(id, text, raw) {
    const e = byId(id);
    e.textContent = text;
    if (raw !== undefined) e.dataset.value = raw === null ? "" : String(raw);
  }

  // --- figures and times: one format for each, with its unit or zone ---

  // Thousands apart by a narrow space, decimals as the service gives them.
  function grouped(v) {
    const parts = String(v).split(".");
    if (Math.abs(v) >= 10000) parts[0] = parts[0].replace(/\B(?=(\d{3})+(?!\d))/g, "\u202f");
    return parts.join(".");
  }
  function watts(v) { return v === null ? "–" : grouped(v) + " W"; }
  // Energy to the watt hour; the service's own figures have no more digits than that.
  function kwh(v) { return v === null ? "–" : grouped(Number(v.toFixed(3))) + " kWh"; }
  function unit(v, u) { return v === null ? "–" : grouped(v) + " " + u; }
  function plantPower(v) {
    if (v === null) return "–";
    return v >= 1000 ? (v / 1000).toFixed(2) + " kW" : grouped(v) + " W";
  }
  // "2026-12-25 08:13:11 +01:00" from the service's ISO 8601 text: the plant's own time.
  function when(iso) {
    return iso ? iso.slice(0, 10) + " " + iso.slice(11, 19) + " " + iso.slice(19) : "never";
  }
  function offsetOf(iso) {
    const m = /([+-])(\d\d):(\d\d)$/.exec(iso || "");
    return m ? (m[1] === "-" ? -1 : 1) * (m[2] * 3600 + m[3] * 60) : 0;
  }
  // The plant's wall clock "HH:MM" of a unix time, given the offset in force.
  function clock(unix, offset) {
    const d = new Date((unix + offset) * 1000);
    return String(d.getUTCHours()).padStart(2, "0") + ":" + String(d.getUTCMinutes()).padStart(2, "0");
  }
  function ago(s) {
    if (s === null || s === undefined) return "never";
    if (s < 90) return Math.max(0, Math.round(s)) + " s ago";
    if (s < 5400) return Math.round(s / 60) + " min ago";
    if (s < 172800) return Math.round(s / 3600) + " h ago";
    return Math.round(s / 86400) + " days ago";
  }
  function dateText(y, m, d) {
    return y + "-" + String(m).padStart(2, "0") + "-" + String(d).padStart(2, "0");
  }
  function daysIn(y, m) { return new Date(Date.UTC(y, m, 0)).getUTCDate(); }

  // --- charts: SVG drawn at the size it is shown, so that its text is as large as the page's ---

  const tip = byId("tip");
  function niceStep(max, count) {
    if (!(max > 0)) return 1;
    const raw = max / count;
    const p = Math.pow(10, Math.floor(Math.log10(raw)));
    const n = raw / p;
    return (n <= 1 ? 1 : n <= 2 ? 2 : n <= 2.5 ? 2.5 : n <= 5 ? 5 : 10) * p;
  }
  // As many decimals as the step has (2.5 kW steps: one).
  function tickText(v, step) {
    let digits = 0;
    while (digits < 3 && Math.abs(Math.round(step * Math.pow(10, digits)) - step * Math.pow(10, digits)) > 1e-9) digits++;
    return v.toFixed(digits);
  }
  // Each chart is drawn again when its box changes width (a turned phone, a resized window).
  const resized = new ResizeObserver(function (entries) {
    entries.forEach(function (e) {
      const box = e.target;
      if (box.redraw && Math.abs(box.clientWidth - box.drawnWidth) > 2) box.redraw();
    });
  });
  function frame(box, height, redraw) {
    box.replaceChildren();
    box.redraw = redraw;
    box.drawnWidth = box.clientWidth;
    resized.observe(box);
    const width = Math.max(260, box.clientWidth || 600);
    const svg = shape("svg", { width: width, height: height, viewBox: "0 0 " + width + " " + height });
    box.appendChild(svg);
    return { svg: svg, width: width, height: height, narrow: width < 560 };
  }
  function legend(box, series) {
    const l = el("div", null, "legend");
    series.forEach(function (s) {
      const item = el("span", null, "item");
      item.appendChild(el("i", null, s.cls));
      item.appendChild(document.createTextNode(s.name));
      l.appendChild(item);
    });
    box.insertBefore(l, box.firstChild);
  }
  function yAxis(f, L, R, T, B, max, unitText) {
    const step = niceStep(max, f.narrow ? 4 : 5);
    const top = Math.max(step, Math.ceil(max / step) * step);
    for (let v = 0; v <= top + step / 2; v += step) {
      const y = B - (B - T) * v / top;
      f.svg.appendChild(shape("line", { x1: L, y1: y, x2: R, y2: y, class: v === 0 ? "axis" : "grid" }));
      f.svg.appendChild(shape("text", { x: L - 6, y: y + 4, class: "tick", "text-anchor": "end" },
        tickText(v, step)));
    }
    f.svg.appendChild(shape("text", { x: L - 6, y: T - 14, class: "tick unit", "text-anchor": "end" }, unitText));
    return top;
  }
  function showTip(evt, lines) {
    tip.replaceChildren();
    lines.forEach(function (l, i) { tip.appendChild(el("div", l, i === 0 ? "when" : "")); });
    tip.hidden = false;
    const x = Math.min(evt.clientX + 14, window.innerWidth - tip.offsetWidth - 8);
    tip.style.left = Math.max(4, x) + window.scrollX + "px";
    tip.style.top = evt.clientY + window.scrollY - tip.offsetHeight - 12 + "px";
  }
  function hideTip() { tip.hidden = true; }

  // Lines over one day: x from the day's start to its end in the plant's time, y from zero.
  // series: [{name, cls, points: [[unix, value]]}]
  function lineChart(box, day, series, unitText) {
    const f = frame(box, 220, function () { lineChart(box, day, series, unitText); });
    legend(box, series);
    const L = 48, R = f.width - 22, T = 28, B = f.height - 26;
    const offset = offsetOf(day.start);
    const span = Math.max(1, day.end_unix - day.start_unix);
    const x = function (t) { return L + (R - L) * (t - day.start_unix) / span; };
    let max = 0;
    series.forEach(function (s) {
      s.points.forEach(function (p) { if (p[1] !== null && p[1] > max) max = p[1]; });
    });
    const top = yAxis(f, L, R, T, B, max, unitText);
    const every = f.narrow ? 6 : 3;
    for (let h = 0; h <= 24; h += every) {
      const gx = L + (R - L) * h / 24;
      f.svg.appendChild(shape("line", { x1: gx, y1: T, x2: gx, y2: B, class: "grid" }));
      f.svg.appendChild(shape("text", { x: gx, y: B + 18, class: "tick", "text-anchor": "middle" },
        String(h).padStart(2, "0") + ":00"));
    }
    const y = function (v) { return B - (B - T) * v / top; };
    const empty = series.every(function (s) { return s.points.length === 0; });
    if (empty) {
      f.svg.appendChild(shape("text", { x: (L + R) / 2, y: (T + B) / 2, class: "tick", "text-anchor": "middle" },
        "no rows stored for this day"));
      return;
    }
    series.forEach(function (s) {
      const pts = s.points.filter(function (p) { return p[1] !== null; })
        .map(function (p) { return x(p[0]).toFixed(1) + "," + y(p[1]).toFixed(1); });
      f.svg.appendChild(shape("polyline", { points: pts.join(" "), class: "line " + s.cls }));
    });
    // A crosshair with the time and every value at the nearest stored row.
    const cross = shape("line", { x1: 0, y1: T, x2: 0, y2: B, class: "cross", visibility: "hidden" });
    f.svg.appendChild(cross);
    const times = series[0].points.map(function (p) { return p[0]; });
    const hit = shape("rect", { x: L, y: T, width: R - L, height: B - T, class: "hit" });
    f.svg.appendChild(hit);
    hit.addEventListener("pointermove", function (evt) {
      const bounds = f.svg.getBoundingClientRect();
      const t = day.start_unix + (evt.clientX - bounds.left - L) / (R - L) * span;
      let k = 0;
      times.forEach(function (tt, i) { if (Math.abs(tt - t) < Math.abs(times[k] - t)) k = i; });
      if (!times.length) return;
      cross.setAttribute("x1", x(times[k]));
      cross.setAttribute("x2", x(times[k]));
      cross.setAttribute("visibility", "visible");
      showTip(evt, [day.date + " " + clock(times[k], offset) + " " + day.start.slice(19)].concat(series.map(function (s) {
        const p = s.points[k];
        return s.name + ": " + (p && p[1] !== null ? grouped(p[1]) + " " + unitText : "–");
      })));
    });
    hit.addEventListener("pointerleave", function () {
      cross.setAttribute("visibility", "hidden");
      hideTip();
    });
  }

  // Bars: [{label, title, value}], labels thinned out so that they do not overlap.
  function barChart(box, bars, unitText) {
    const f = frame(box, 220, function () { barChart(box, bars, unitText); });
    const L = 48, R = f.width - 12, T = 28, B = f.height - 26;
    let max = 0;
    bars.forEach(function (b) { if (b.value > max) max = b.value; });
    const top = yAxis(f, L, R, T, B, max, unitText);
    const w = (R - L) / Math.max(1, bars.length);
    const every = Math.max(1, Math.ceil(bars.length / Math.floor((R - L) / 34)));
    bars.forEach(function (b, i) {
      const cx = L + w * i + w / 2;
      if (b.value !== null) {
        const h = (B - T) * b.value / top;
        const r = shape("rect", { x: cx - w * 0.36, y: B - h, width: w * 0.72, height: Math.max(h, 0), class: "bar",
          "data-label": b.title, "data-value": b.value });
        r.addEventListener("pointermove", function (evt) { showTip(evt, [b.title, grouped(b.value) + " " + unitText]); });
        r.addEventListener("pointerleave", hideTip);
        f.svg.appendChild(r);
      }
      if (i % every === 0) {
        f.svg.appendChild(shape("text", { x: cx, y: B + 18, class: "tick", "text-anchor": "middle" }, b.label));
      }
    });
  }

  // --- the plant ---

  let online = null;
  let fetchedAt = 0;
  let failing = false;
  const view = { kind: "today", date: null };

  function nameOf(inv) { return inv.name || inv.serial; }
  function eventText(inv) {
    if (inv.event === "FAIL") return "FAIL, fault code " + inv.error_code;
    return inv.event;
  }

  function inverterOf(serial) {
    return online && online.inverters.find(function (i) { return i.serial === serial; });
  }
  // The name with the serial number beside it, where a name is known.
  function labelOf(inv) { return nameOf(inv) + (inv.name ? " (" + inv.serial + ")" : ""); }
  function inverterLink(inv) {
    const a = el("a", nameOf(inv));
    a.href = "#/inverter/" + encodeURIComponent(inv.serial);
    return a;
  }
  function cell(tr, field, text, raw, cls) {
    const td = el("td", text, cls);
    td.dataset.field = field;
    if (raw !== undefined) td.dataset.value = raw === null ? "" : String(raw);
    tr.appendChild(td);
    return td;
  }
  function showInverters(d) {
    const body = document.querySelector("#inverters tbody");
    const cards = byId("inverter-cards");
    body.replaceChildren();
    cards.replaceChildren();
    d.inverters.forEach(function (inv) {
      const state = inv.up ? "up" : "down";
      const tr = el("tr", null, state);
      tr.dataset.serial = inv.serial;
      const name = cell(tr, "name");
      name.appendChild(inverterLink(inv));
      if (inv.name) name.appendChild(el("span", inv.serial, "serial"));
      cell(tr, "state", state, state, "state");
      cell(tr, "event", inv.event, inv.event, "event " + inv.event.toLowerCase());
      cell(tr, "status", inv.status_code === null ? "–" : inv.status_code, inv.status_code, "num");
      cell(tr, "error_code", inv.error_code === null ? "–" : inv.error_code, inv.error_code, "num");
      cell(tr, "power_w", watts(inv.power_w), inv.power_w, "num");
      cell(tr, "day_yield_kwh", kwh(inv.day_yield_kwh), inv.day_yield_kwh, "num");
      cell(tr, "total_energy_kwh", kwh(inv.total_energy_kwh), inv.total_energy_kwh, "num");
      cell(tr, "updated", ago(inv.age_s), inv.last_update, "muted");
      body.appendChild(tr);

      // On a phone: name, state and power first, the rest in one line.
      const li = el("li", null, state);
      li.dataset.serial = inv.serial;
      const head = el("div", null, "head");
      head.appendChild(inverterLink(inv));
      head.appendChild(el("span", state, "badge " + (inv.up ? "ok" : "bad")));
      li.appendChild(head);
      const p = el("div", watts(inv.power_w), "power");
      p.dataset.field = "power_w";
      p.dataset.value = inv.power_w === null ? "" : inv.power_w;
      li.appendChild(p);
      li.appendChild(el("div", (inv.up ? "today " + kwh(inv.day_yield_kwh) + " · " + eventText(inv) + " · "
        : "OFFLINE · last read ") + ago(inv.age_s), "more" + (inv.event === "INFO" ? "" : " fail")));
      cards.appendChild(li);
    });
  }

  function showOnline(d) {
    online = d;
    fetchedAt = Date.now();
    failing = false;
    document.title = d.plant + " – quor-inverter";
    put("plant", d.plant);
    const g = d.group;
    put("group-power", plantPower(g.power_w), g.power_w);
    put("group-yield", kwh(g.day_yield_kwh), g.day_yield_kwh);
    // The plant's counter needs every inverter's; until then the sum of those known, so marked.
    const known = d.inverters.filter(function (i) { return i.total_energy_kwh !== null; });
    const partial = known.reduce(function (n, i) { return n + i.total_energy_kwh; }, 0);
    put("group-total", g.total_energy_kwh !== null ? kwh(g.total_energy_kwh) : known.length === 0 ? "–" :
      kwh(partial), g.total_energy_kwh);
    put("group-total-label", g.total_energy_kwh !== null || known.length === 0 ? "Total energy" :
      "Total energy (" + known.length + " of " + d.inverters.length + ")");
    put("group-up", g.inverters_up + " of " + g.inverters);
    const dl = d.download;
    const failed = dl.failures.no_rows + dl.failures.store;
    put("download", (dl.running ? "running… " : "") + (dl.last_time === null ? "none yet" :
      when(dl.last_time) + ", " + dl.last_result) +
      (dl.last_error ? ": " + dl.last_error : "") +
      (failed > 0 ? ", " + failed + " stored nothing" : ""));
    showInverters(d);
    tick();
    route();
  }

  // Data age, counted on between answers; stale after three missed polls or a failed request.
  function tick() {
    if (!online) return;
    const d = online;
    const age = d.poll_time_unix === null ? null : d.now_unix - d.poll_time_unix + (Date.now() - fetchedAt) / 1000;
    const stale = failing || age === null || age > 3 * d.poll_interval_s + 10;
    put("updated", d.poll_time === null ? "no poll yet" : "updated " + when(d.poll_time) + " · " + ago(age));
    byId("stale").hidden = !stale;
    document.body.classList.toggle("stale", stale);
  }

  function showErrors(d, into, serial) {
    const list = byId(into);
    list.replaceChildren();
    d.errors.filter(function (e) { return !serial || e.serial === serial; }).forEach(function (e) {
      const inv = inverterOf(e.serial);
      const who = inv ? labelOf(inv) : e.host ? e.host + (e.port === null ? "" : ":" + e.port) : "driver";
      list.appendChild(el("li", when(e.time) + " · " + who + ": " + e.text +
        (e.count > 1 ? " (" + e.count + " times)" : "")));
    });
    if (d.dropped > 0 && !serial) list.appendChild(el("li", d.dropped + " more", "muted"));
    if (!list.firstChild) list.appendChild(el("li", "none", "muted"));
  }

  function seriesOf(points, field) {
    return points.map(function (p) { return [p.time_unix, p[field]]; });
  }
  function storedUntil(s) {
    return s.stored_until === null ? "no rows stored" : "stored rows up to " + clock(s.stored_until_unix, offsetOf(s.stored_until));
  }

  function showToday(s) {
    lineChart(byId("chart-power"), s, [{
      name: "plant power", cls: "power",
      points: s.points.map(function (p) { return [p.time_unix, p.power_w === null ? null : p.power_w / 1000]; }),
    }], "kW");
    lineChart(byId("chart-yield"), s, [{ name: "plant day yield", cls: "yield", points: seriesOf(s.points, "day_yield_kwh") }], "kWh");
    const last = s.points.length ? s.points[s.points.length - 1].day_yield_kwh : null;
    const live = online && s.date === online.today ? ", now " + kwh(online.group.day_yield_kwh) : "";
    put("stored-until", storedUntil(s) + (last === null ? "" : " (" + kwh(last) + ")") + live);
  }

  function groupDays(d) {
    const out = {};
    d.days.forEach(function (r) { if (r.serial === "group") out[r.date] = r.day_yield_kwh; });
    return out;
  }
  function showMonth(d, y, m) {
    const days = groupDays(d);
    const bars = [];
    for (let k = 1; k <= daysIn(y, m); k++) {
      const date = dateText(y, m, k);
      bars.push({ label: String(k), title: date, value: date in days ? days[date] : null });
    }
    put("bars-title", "Day yields, " + MONTHS[m - 1] + " " + y);
    barChart(byId("chart-bars"), bars, "kWh");
  }
  function showYear(d, y) {
    const days = groupDays(d);
    const sums = MONTHS.map(function () { return null; });
    Object.keys(days).forEach(function (date) {
      const m = Number(date.slice(5, 7)) - 1;
      if (days[date] !== null) sums[m] = (sums[m] || 0) + days[date];
    });
    put("bars-title", "Month yields, " + y);
    barChart(byId("chart-bars"), MONTHS.map(function (name, i) {
      return { label: name, title: name + " " + y, value: sums[i] === null ? null : Math.round(sums[i] * 1000) / 1000 };
    }), "kWh");
  }

  function shift(date, kind, n) {
    let y = Number(date.slice(0, 4)), m = Number(date.slice(5, 7)), d = Number(date.slice(8, 10));
    if (kind === "today") {
      const t = new Date(Date.UTC(y, m - 1, d + n));
      return dateText(t.getUTCFullYear(), t.getUTCMonth() + 1, t.getUTCDate());
    }
    if (kind === "month") {
      const t = new Date(Date.UTC(y, m - 1 + n, 1));
      return dateText(t.getUTCFullYear(), t.getUTCMonth() + 1, 1);
    }
    return dateText(y + n, 1, 1);
  }

  function refreshCharts() {
    if (!view.date) return Promise.resolve();
    const y = Number(view.date.slice(0, 4)), m = Number(view.date.slice(5, 7));
    byId("view-today").hidden = view.kind !== "today";
    byId("view-bars").hidden = view.kind === "today";
    document.querySelectorAll(".tabs [data-view]").forEach(function (b) {
      b.setAttribute("aria-selected", String(b.dataset.view === view.kind));
    });
    byId("next").disabled = online && shift(view.date, view.kind, 1) > online.today;
    if (view.kind === "today") {
      put("period-label", view.date);
      return get("api/v1/series?date=" + view.date).then(showToday);
    }
    if (view.kind === "month") {
      put("period-label", MONTHS[m - 1] + " " + y);
      return get("api/v1/days?from=" + dateText(y, m, 1) + "&to=" + dateText(y, m, daysIn(y, m)))
        .then(function (d) { showMonth(d, y, m); });
    }
    put("period-label", String(y));
    return get("api/v1/days?from=" + dateText(y, 1, 1) + "&to=" + dateText(y, 12, 31))
      .then(function (d) { showYear(d, y); });
  }

  // --- plant health: the findings of the last check and the heatmap of relative yields ---

  const KINDS = { down: "down", dead_input: "dead DC input", underperforming: "underperforming",
    tripping: "tripping", frozen: "frozen values", gap: "days missing or stored incomplete" };
  // The heatmap's colours by share of the usual yield.
  const BINS = [
    { cls: "hm0", below: 0.5, name: "under 50 %" },
    { cls: "hm1", below: 0.8, name: "50–80 %" },
    { cls: "hm2", below: 0.95, name: "80–95 %" },
    { cls: "hm3", below: 1.05, name: "95–105 %" },
    { cls: "hm4", below: Infinity, name: "over 105 %" },
  ];
  function binOf(v) {
    return v === null ? "hmnone" : BINS.find(function (b) { return v < b.below; }).cls;
  }
  function percent(v) { return Math.round(v * 100) + " %"; }

  function findingLine(f, named) {
    const li = el("li", null, "finding");
    li.dataset.serial = f.serial;
    li.dataset.kind = f.kind;
    li.dataset.input = f.input === null ? "" : f.input;
    li.dataset.first = f.first_day;
    li.dataset.last = f.last_day;
    if (named) {
      const inv = inverterOf(f.serial);
      li.appendChild(document.createTextNode((f.serial === "group" ? "the plant" : inv ? labelOf(inv) : f.serial) + ": "));
    }
    li.appendChild(el("span", KINDS[f.kind] + (f.input === null ? "" : " " + f.input), "kind"));
    li.appendChild(document.createTextNode(", "));
    li.appendChild(el("span", f.first_day === f.last_day ? f.first_day : f.first_day + " to " + f.last_day, "days"));
    li.appendChild(document.createTextNode(" · "));
    li.appendChild(el("span", f.evidence + " (" + percent(f.confidence) + " sure)", "evidence"));
    return li;
  }
  function showFindings(list, findings, named) {
    list.replaceChildren();
    findings.forEach(function (f) { list.appendChild(findingLine(f, named)); });
    if (!list.firstChild) list.appendChild(el("li", "nothing found", "muted"));
  }

  // Inverters down, days across; a tooltip with the day's share (and the kinds found on it) on
  // pointing or tapping. The days of an inverter's findings are framed.
  function heatmap(box, rows, findings) {
    const rowHeight = 22;
    const T = 6, B = T + rows.length * rowHeight;
    const f = frame(box, B + 26, function () { heatmap(box, rows, findings); });
    legend(box, BINS.concat([{ cls: "hmnone", name: "nothing to compare with" },
      { cls: "found", name: "days of a finding" }]));
    const L = f.narrow ? 64 : 140, R = f.width - 4;
    const days = rows.length ? rows[0].days.map(function (d) { return d.date; }) : [];
    const w = (R - L) / Math.max(1, days.length);
    const every = Math.max(1, Math.ceil(24 / w));
    days.forEach(function (date, k) {
      if ((days.length - 1 - k) % every !== 0) return;  // today always labelled
      f.svg.appendChild(shape("text", { x: L + w * k + w / 2, y: B + 18, class: "tick", "text-anchor": "middle" },
        date.slice(8)));
    });
    rows.forEach(function (row, r) {
      const y = T + r * rowHeight;
      const name = row.name || row.serial;
      const limit = f.narrow ? 8 : 18;
      f.svg.appendChild(shape("text", { x: L - 6, y: y + rowHeight / 2 + 4, class: "row-name", "text-anchor": "end" },
        name.length > limit ? name.slice(0, limit - 1) + "…" : name));
      row.days.forEach(function (d, k) {
        const v = d.relative_yield;
        const kinds = findings.filter(function (x) {
          return x.serial === row.serial && x.first_day <= d.date && d.date <= x.last_day;
        }).map(function (x) { return KINDS[x.kind] + (x.input === null ? "" : " " + x.input); });
        const c = shape("rect", { x: L + w * k, y: y, width: w, height: rowHeight,
          class: "cell " + binOf(v) + (kinds.length ? " found" : ""),
          "data-serial": row.serial, "data-date": d.date, "data-value": v === null ? "" : v });
        const show = function (evt) {
          showTip(evt, [name + " · " + d.date, v === null ? "nothing to compare with"
            : "share of its usual yield: " + percent(v)].concat(kinds));
        };
        c.addEventListener("pointermove", show);
        c.addEventListener("pointerdown", show);
        c.addEventListener("pointerleave", hideTip);
        f.svg.appendChild(c);
      });
    });
  }

  function showHealth(h) {
    byId("health").hidden = h.checked === null;
    if (h.checked === null) return;
    put("health-checked", "checked " + when(h.checked));
    showFindings(byId("findings"), h.findings, true);
    heatmap(byId("chart-heatmap"), h.heatmap, h.findings);
  }

  // --- one inverter ---

  function showInverter(serial) {
    const inv = online.inverters.find(function (i) { return i.serial === serial; });
    if (!inv) {
      put("inv-name", "no inverter " + serial);
      return Promise.resolve();
    }
    put("inv-name", nameOf(inv));
    put("inv-ident", [inv.serial, inv.model, inv.rated_power_kwp === null ? null : inv.rated_power_kwp + " kWp",
      inv.host + ":" + inv.web_port].filter(function (x) { return x; }).join(" · "));
    put("inv-state", inv.up ? "up" : "down", inv.up ? "up" : "down");
    byId("inv-state").className = "value " + (inv.up ? "ok" : "bad");
    put("inv-power", watts(inv.power_w), inv.power_w);
    put("inv-yield", kwh(inv.day_yield_kwh), inv.day_yield_kwh);
    put("inv-total", kwh(inv.total_energy_kwh), inv.total_energy_kwh);
    put("inv-event", eventText(inv) + (inv.status_code === null ? "" : ", status " + inv.status_code) +
      " · " + ago(inv.age_s));
    const body = document.querySelector("#inv-lines tbody");
    body.replaceChildren();
    const row = function (label, l) {
      const tr = el("tr");
      tr.appendChild(el("th", label));
      cell(tr, "voltage_v", unit(l.voltage_v, "V"), l.voltage_v, "num");
      cell(tr, "current_a", unit(l.current_a, "A"), l.current_a, "num");
      cell(tr, "power_w", watts(l.power_w), l.power_w, "num");
      body.appendChild(tr);
    };
    inv.dc.forEach(function (l) { row("DC input " + l.input, l); });
    inv.ac.forEach(function (l) { row("AC phase " + l.phase, l); });
    // Its status changes, newest first, then the driver's errors about it.
    const events = get("api/v1/errors").then(function (d) {
      showErrors(d, "inv-events", serial);
      const list = byId("inv-events");
      if (list.firstChild && list.firstChild.className === "muted") list.replaceChildren();
      inv.events.forEach(function (e) {
        list.insertBefore(el("li", when(e.time) + " · " + e.status, "event"), list.firstChild);
      });
      if (!list.firstChild) list.appendChild(el("li", "none", "muted"));
    });
    const day = view.date || online.today;
    const series = get("api/v1/series?serial=" + encodeURIComponent(serial) + "&date=" + day).then(function (s) {
      put("inv-stored-until", day + ", " + storedUntil(s));
      const lines = function (kind, field) {
        const list = inv[kind];
        return list.map(function (l, i) {
          const index = kind === "dc" ? l.input : l.phase;
          return {
            name: (kind === "dc" ? "input " : "phase ") + index, cls: "s" + (i + 1),
            points: s.points.map(function (p) {
              const x = p[kind].find(function (q) { return (kind === "dc" ? q.input : q.phase) === index; });
              return [p.time_unix, x ? x[field] : null];
            }),
          };
        });
      };
      lineChart(byId("chart-dc"), s, lines("dc", "power_w"), "W");
      lineChart(byId("chart-dcv"), s, lines("dc", "voltage_v"), "V");
      lineChart(byId("chart-ac"), s, lines("ac", "power_w"), "W");
      lineChart(byId("chart-acv"), s, lines("ac", "voltage_v"), "V");
    });
    const from = shift(online.today, "today", -29);
    const days = get("api/v1/days?from=" + from + "&to=" + online.today).then(function (d) {
      const mine = {};
      d.days.forEach(function (r) { if (r.serial === serial) mine[r.date] = r.day_yield_kwh; });
      const bars = [];
      for (let k = 0; k < 30; k++) {
        const date = shift(from, "today", k);
        bars.push({ label: date.slice(8), title: date, value: date in mine ? mine[date] : null });
      }
      barChart(byId("chart-inv-days"), bars, "kWh");
    });
    const findings = get("api/v1/health").then(function (h) {
      showFindings(byId("inv-findings"), h.findings.filter(function (f) { return f.serial === serial; }), false);
    });
    return Promise.all([events, series, days, findings]);
  }

  // --- the page ---

  // The address says what is shown: "#/inverter/SERIAL", or the plant with a view of its yields,
  // "#/today/2026-06-21", "#/month/2026-06", "#/year/2026" (default: today).
  function place() {
    let m = /^#\/inverter\/(.+)$/.exec(location.hash);
    if (m) return { serial: decodeURIComponent(m[1]) };
    m = /^#\/(today|month|year)\/(\d{4})(?:-(\d\d))?(?:-(\d\d))?$/.exec(location.hash);
    if (m) return { serial: null, kind: m[1], date: m[2] + "-" + (m[3] || "01") + "-" + (m[4] || "01") };
    return { serial: null, kind: "today", date: online ? online.today : null };
  }
  function periodOf(kind, date) {
    return kind === "today" ? date : kind === "month" ? date.slice(0, 7) : date.slice(0, 4);
  }
  function go(kind, date) { location.hash = "#/" + kind + "/" + periodOf(kind, date); }

  let shown = "";
  function route() {
    const where = place();
    byId("overview").hidden = where.serial !== null;
    byId("inverter").hidden = where.serial === null;
    if (!online) return;
    if (where.serial === null) {
      view.kind = where.kind;
      view.date = where.date;
    }
    const key = where.serial === null ? "overview " + view.kind + " " + view.date : "inverter " + where.serial;
    if (key !== shown) {
      if (shown.split(" ")[0] !== key.split(" ")[0]) window.scrollTo(0, 0);
      shown = key;
      draw().catch(fail);
    } else if (where.serial !== null) {
      showInverter(where.serial).catch(fail);
    }
  }
  function draw() {
    const where = place();
    const jobs = where.serial !== null ? [showInverter(where.serial)]
      : [refreshCharts(), get("api/v1/errors").then(function (d) { showErrors(d, "errors"); }),
        get("api/v1/health").then(showHealth)];
    return Promise.all(jobs).then(function () {
      checkPage();
      document.documentElement.dataset.ready = where.serial !== null ? "inverter" : "overview " + view.kind;
    });
  }
  function fail(e) {
    failing = true;
    problem(e.message || e);
    tick();
  }
  function refreshOnline() { return get("api/v1/online").then(showOnline).catch(fail); }

  document.querySelectorAll(".tabs [data-view]").forEach(function (b) {
    b.addEventListener("click", function () { go(b.dataset.view, view.date); });
  });
  byId("prev").addEventListener("click", function () { go(view.kind, shift(view.date, view.kind, -1)); });
  byId("next").addEventListener("click", function () { go(view.kind, shift(view.date, view.kind, 1)); });
  window.addEventListener("hashchange", route);

  refreshOnline();
  setInterval(refreshOnline, ONLINE_MS);
  setInterval(tick, 1000);
  setInterval(function () { if (online) draw().catch(fail); }, CHART_MS);
})();
