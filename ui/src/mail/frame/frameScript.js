// The one script of a message body frame. It is put into the frame's document exactly as this file
// stands, and the frame's policy admits it by the hash of these bytes (computed by the build), so
// any change here changes the policy with it. Inside a frame (the document holds #kw-root) it
// reports the body's height and the links and images the reader presses; elsewhere (the page's
// own import) it only defines kwDarkAdapt.
"use strict";

function kwDarkAdapt(doc, base) {
  var SKIP = { SCRIPT: 1, STYLE: 1, HEAD: 1, META: 1, TITLE: 1, LINK: 1, BASE: 1, IMG: 1, PICTURE: 1, VIDEO: 1, BR: 1, svg: 1 };
  var view = doc.defaultView;
  function read(text) {
    var m = /^rgba?\(([^)]*)\)$/i.exec(String(text || "").trim());
    if (!m) return null;
    var parts = m[1].split(/[\s,/]+/).filter(function (p) { return p !== ""; });
    if (parts.length < 3) return null;
    var rgb = [0, 1, 2].map(function (i) { return Number(parts[i]); });
    if (rgb.some(function (v) { return !isFinite(v); })) return null;
    var a = 1;
    if (parts.length > 3) {
      var t = parts[3];
      a = /%$/.test(t) ? Number(t.slice(0, -1)) / 100 : Number(t);
      if (!isFinite(a)) a = 1;
    }
    return { r: rgb[0], g: rgb[1], b: rgb[2], a: a };
  }
  function lum(c) {
    function ch(v) {
      v = v / 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
  }
  function contrast(x, y) {
    var a = lum(x), b = lum(y);
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  }
  function hsl(c) {
    var r = c.r / 255, g = c.g / 255, b = c.b / 255;
    var max = Math.max(r, g, b), min = Math.min(r, g, b), l = (max + min) / 2, h = 0, s = 0;
    if (max !== min) {
      var d = max - min;
      s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
      if (max === r) h = (g - b) / d + (g < b ? 6 : 0);
      else if (max === g) h = (b - r) / d + 2;
      else h = (r - g) / d + 4;
      h /= 6;
    }
    return { h: h, s: s, l: l };
  }
  function rgb(h, s, l, a) {
    function hue(p, q, t) {
      if (t < 0) t += 1;
      if (t > 1) t -= 1;
      if (t < 1 / 6) return p + (q - p) * 6 * t;
      if (t < 1 / 2) return q;
      if (t < 2 / 3) return p + (q - p) * (2 / 3 - t) * 6;
      return p;
    }
    var r = l, g = l, b = l;
    if (s !== 0) {
      var q = l < 0.5 ? l * (1 + s) : l + s - l * s, p = 2 * l - q;
      r = hue(p, q, h + 1 / 3);
      g = hue(p, q, h);
      b = hue(p, q, h - 1 / 3);
    }
    return { r: Math.round(r * 255), g: Math.round(g * 255), b: Math.round(b * 255), a: a };
  }
  function css(c) {
    return "rgba(" + c.r + ", " + c.g + ", " + c.b + ", " + c.a + ")";
  }
  var root = doc.documentElement;
  var fallback = { r: 24, g: 26, b: 31, a: 1 };
  var start = read(base != null && base !== "" ? base : view.getComputedStyle(root).backgroundColor);
  if (!start || start.a < 1) start = fallback;
  var mine = new Map();
  var changes = [];
  var all = doc.getElementsByTagName("*");
  for (var i = 0; i < all.length; i++) {
    var el = all[i];
    if (SKIP[el.tagName] || SKIP[el.localName]) continue;
    var parent = el.parentElement;
    var here = (parent && mine.get(parent)) || start;
    var style = view.getComputedStyle(el);
    var bg = read(style.backgroundColor);
    if (bg && bg.a > 0 && lum(bg) > 0.35) {
      var b = hsl(bg);
      if (b.s < 0.15 && b.l > 0.93) {
        changes.push([el, "background-color", "transparent"]);
      } else {
        var dark = rgb(b.h, b.s * 0.6, 0.1 + (1 - b.l) * 0.75, bg.a);
        changes.push([el, "background-color", css(dark)]);
        if (bg.a >= 0.5) here = dark;
      }
    } else if (bg && bg.a >= 0.5) {
      here = bg;
    }
    var fg = read(style.color);
    if (fg && lum(here) < 0.2 && contrast(fg, here) < 4.5) {
      var f = hsl(fg);
      var light = rgb(f.h, f.s, Math.min(0.9, Math.max(0.65, 1 - f.l)), fg.a);
      if (contrast(light, here) < 4.5) light = rgb(f.h, Math.min(f.s, 0.5), 0.85, fg.a);
      changes.push([el, "color", css(light)]);
    }
    mine.set(el, here);
  }
  for (var j = 0; j < changes.length; j++) changes[j][0].style.setProperty(changes[j][1], changes[j][2], "important");
}

function kwFrameStart() {
  var box = document.getElementById("kw-root");
  function send(record) {
    record.kw = "kw-mail-body";
    window.parent.postMessage(record, "*");
  }
  // With the height goes the document's width: a body wider than the frame (a newsletter's fixed
  // table) widens the frame in the page, which then scrolls it sideways, so the frame itself never
  // needs a scroll bar of its own.
  function height() {
    send({ kind: "height", px: Math.ceil(box.getBoundingClientRect().height), width: document.documentElement.scrollWidth });
  }
  document.addEventListener(
    "click",
    function (e) {
      var node = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
      if (!node) return;
      var anchor = node.closest("a");
      if (anchor) {
        e.preventDefault();
        send({ kind: "link", href: anchor.getAttribute("href") || "" });
        return;
      }
      var img = node.closest("img");
      var src = img ? img.currentSrc || img.src : "";
      if (src && img.naturalWidth >= 32 && img.naturalHeight >= 32) {
        e.preventDefault();
        send({ kind: "image", src: src });
      }
    },
    true,
  );
  document.addEventListener(
    "submit",
    function (e) {
      e.preventDefault();
    },
    true,
  );
  window.addEventListener("load", height);
  if (typeof ResizeObserver === "function") new ResizeObserver(height).observe(box);
  if (document.documentElement.classList.contains("kw-dark")) kwDarkAdapt(document);
  height();
}

if (typeof document !== "undefined" && document.getElementById("kw-root")) kwFrameStart();
