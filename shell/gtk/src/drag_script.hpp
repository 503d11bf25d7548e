// The shell's own page script for window-drag regions in frameless windows. Pure data.
#pragma once

namespace norvel::shell::gtk::detail {

// Runs in a script world of its own (page script can neither see its channel nor change the
// functions it calls). A page marks its drag regions with the declarations
// `-webkit-app-region: drag` / `no-drag` (or `app-region`) in its style sheets and style
// attributes, or with the attribute data-app-region="drag" / "no-drag". The engine keeps no
// trace of those declarations in its object model, so the script reads the sheets' source text
// (a <style> element's text; a linked sheet of a readable origin is fetched once, from the
// cache as a rule) and matches the selectors of the declarations itself, honouring @media,
// @supports, nesting, !important, specificity and order. Sheets of another origin cannot be
// read and add no regions.
//
// The innermost element with a region decides: a primary-button press inside "drag" (and not on
// a control or link on the way up) asks the shell to start a window move; the second press of
// a double click there asks it to toggle maximize. The shell acts only while its own record of the pointer shows that
// press. `norvelDragRegion(element)` answers, inside this world, whether an element is in a drag
// region.
inline constexpr const char* drag_script = R"JS((function () {
  'use strict';
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norvelShellDrag;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var controls = 'button,input,select,textarea,a[href],label,[contenteditable=""],[contenteditable="true"]';

  // ---- reading CSS source text ---------------------------------------------------------
  function skipString(text, i) {
    var quote = text[i++];
    while (i < text.length && text[i] !== quote && text[i] !== '\n') i += text[i] === '\\' ? 2 : 1;
    return i + 1;
  }
  // Reads from `i` up to the first of `stops` outside strings, comments and brackets; comments
  // read as a blank.
  function scan(text, i, stops) {
    var parts = [], from = i, depth = 0;
    while (i < text.length) {
      var c = text[i];
      if (c === '/' && text[i + 1] === '*') {
        var close = text.indexOf('*/', i + 2);
        parts.push(text.slice(from, i), ' ');
        i = from = close < 0 ? text.length : close + 2;
        continue;
      }
      if (c === '\\') { i += 2; continue; }
      if (c === '"' || c === "'") { i = skipString(text, i); continue; }
      if (c === '(' || c === '[') depth++;
      else if ((c === ')' || c === ']') && depth > 0) depth--;
      else if (depth === 0 && stops.indexOf(c) >= 0) {
        parts.push(text.slice(from, i));
        return { chunk: parts.join(''), stop: c, end: i + 1 };
      }
      i++;
    }
    parts.push(text.slice(from, Math.min(i, text.length)));
    return { chunk: parts.join(''), stop: '', end: text.length };
  }
  function splitList(list) {
    var parts = [], i = 0;
    for (;;) {
      var s = scan(list, i, ',');
      if (s.chunk.trim()) parts.push(s.chunk.trim());
      if (s.stop !== ',') return parts;
      i = s.end;
    }
  }
  function identEnd(s, i) {
    while (i < s.length && (/[-\w]/.test(s[i]) || s[i] > '\x7f' || s[i] === '\\')) i += s[i] === '\\' ? 2 : 1;
    return i;
  }
  function add(x, y) { return [x[0] + y[0], x[1] + y[1], x[2] + y[2]]; }
  function greater(x, y) {
    for (var k = 0; k < x.length; k++) if (x[k] !== y[k]) return x[k] > y[k];
    return false;
  }
  function maxSpecificity(list) {
    var best = [0, 0, 0];
    splitList(list).forEach(function (s) { var v = specificity(s); if (greater(v, best)) best = v; });
    return best;
  }
  // The specificity [ids, classes, types] of one complex selector.
  function specificity(s) {
    var v = [0, 0, 0], i = 0;
    while (i < s.length) {
      var c = s[i];
      if (c === '#') { v[0]++; i = identEnd(s, i + 1); }
      else if (c === '.') { v[1]++; i = identEnd(s, i + 1); }
      else if (c === '[') { v[1]++; i = scan(s, i + 1, ']').end; }
      else if (c === '"' || c === "'") i = skipString(s, i);
      else if (c === ':' && s[i + 1] === ':') {
        v[2]++;
        i = identEnd(s, i + 2);
        if (s[i] === '(') i = scan(s, i + 1, ')').end;
      } else if (c === ':') {
        var end = identEnd(s, i + 1), name = s.slice(i + 1, end).toLowerCase();
        i = end;
        if (s[i] === '(') {
          var arg = scan(s, i + 1, ')');
          i = arg.end;
          if (name === 'is' || name === 'not' || name === 'has' || name === 'matches' || name === '-webkit-any') {
            v = add(v, maxSpecificity(arg.chunk));
          } else if (name !== 'where') {
            v[1]++;
            var of = /\sof\s([\s\S]*)$/.exec(arg.chunk);
            if (of && (name === 'nth-child' || name === 'nth-last-child')) v = add(v, maxSpecificity(of[1]));
          }
        } else if (/^(before|after|first-line|first-letter)$/.test(name)) v[2]++;
        else v[1]++;
      } else if (/[-\w\\]/.test(c) || c > '\x7f') { v[2]++; i = identEnd(s, i); }
      else i++;
    }
    return v;
  }
  // A nested rule's selector in terms of its parent's.
  function nest(parent, child) {
    return splitList(child).map(function (c) {
      return c.indexOf('&') >= 0 ? c.split('&').join(':is(' + parent + ')') : ':is(' + parent + ') ' + c;
    }).join(', ');
  }
  function declaration(chunk, selector, conditions, out) {
    var colon = chunk.indexOf(':');
    if (colon < 0) return;
    var name = chunk.slice(0, colon).trim().toLowerCase();
    if (name !== '-webkit-app-region' && name !== 'app-region') return;
    var value = chunk.slice(colon + 1).trim().toLowerCase();
    var important = /!\s*important$/.test(value);
    if (important) value = value.replace(/!\s*important$/, '').trim();
    if (value !== 'drag' && value !== 'no-drag') return;
    out.push({ selector: selector, conditions: conditions, region: value, important: important });
  }
  // Reads one block's rules (and, inside a style rule, its declarations) from `i` up to the
  // block's closing brace; returns the index after it.
  function block(text, i, selector, conditions, out) {
    while (i < text.length) {
      var s = scan(text, i, '{};');
      var chunk = s.chunk.trim();
      i = s.end;
      if (s.stop === '{') {
        var at = /^@([-\w]+)\s*([\s\S]*)$/.exec(chunk);
        if (!at) {
          i = block(text, i, selector === null ? chunk : nest(selector, chunk), conditions, out);
          continue;
        }
        var name = at[1].toLowerCase(), prelude = at[2];
        var supported = true;
        if (name === 'supports') {
          try { supported = CSS.supports(prelude); } catch (e) { supported = false; }
        }
        if (name === 'media') i = block(text, i, selector, conditions.concat([prelude]), out);
        else if ((name === 'supports' && supported) || name === 'layer' || name === 'container') {
          i = block(text, i, selector, conditions, out);
        } else i = block(text, i, null, conditions, []);  // keyframes, font faces, …: no regions there
        continue;
      }
      if (selector !== null && chunk) declaration(chunk, selector, conditions, out);
      if (s.stop !== ';') return i;
    }
    return i;
  }
  function regionDeclarations(text, selector) {
    var out = [], i = 0;
    while (i < text.length) i = block(text, i, selector, [], out);
    out.forEach(function (d) {
      d.parts = splitList(d.selector).map(function (p) { return { selector: p, specificity: specificity(p) }; });
    });
    return out;
  }

  // ---- the page's sheets -----------------------------------------------------------------
  var parsed = new WeakMap();     // sheet → { text, declarations }
  var fetched = new Map();        // address of a linked sheet → its text ('' while unknown)
  var media = new Map();          // media query → its live MediaQueryList
  var inline = new Map();         // style attribute text → its declarations
  function matchesMedia(query) {
    if (!media.has(query)) media.set(query, matchMedia(query));
    return media.get(query).matches;
  }
  function sourceOf(sheet) {
    var owner = sheet.ownerNode;
    if (owner && owner.localName === 'style') return owner.textContent;
    var href = sheet.href;
    if (!href) return '';
    if (!fetched.has(href)) {
      fetched.set(href, '');
      fetch(href, { credentials: 'same-origin', cache: 'force-cache' })
        .then(function (r) { return r.ok ? r.text() : ''; })
        .then(function (t) { fetched.set(href, t); }, function () {});
    }
    return fetched.get(href);
  }
  function collect(sheet, list) {
    var rules;
    try { rules = sheet.cssRules; } catch (e) { return; }  // another origin's sheet: unreadable
    if (!rules || sheet.disabled) return;
    if (sheet.media && sheet.media.mediaText && !matchesMedia(sheet.media.mediaText)) return;
    for (var k = 0; k < rules.length; k++) {
      var r = rules[k];
      if (r.type === CSSRule.IMPORT_RULE) { if (r.styleSheet) collect(r.styleSheet, list); }
      else if (r.type !== CSSRule.CHARSET_RULE && r.type !== CSSRule.NAMESPACE_RULE && r.type !== 0) break;
    }
    list.push(sheet);
  }
  function sheetDeclarations() {
    var sheets = [], all = [];
    for (var k = 0; k < document.styleSheets.length; k++) collect(document.styleSheets[k], sheets);
    sheets.forEach(function (sheet) {
      var text = sourceOf(sheet), seen = parsed.get(sheet);
      if (!seen || seen.text !== text) parsed.set(sheet, seen = { text: text, declarations: regionDeclarations(text, null) });
      all = all.concat(seen.declarations);
    });
    return all;
  }
  function inlineDeclarations(text) {
    if (!inline.has(text)) inline.set(text, regionDeclarations(text, ''));
    return inline.get(text);
  }
  function matches(element, selector) {
    try { return element.matches(selector); } catch (e) { return false; }
  }
  // The region an element's own declarations give it: 'drag', 'no-drag' or null.
  function declaredRegion(element, declarations) {
    var best = null, bestKey = null;
    function consider(region, key) {
      if (!bestKey || !greater(bestKey, key)) { best = region; bestKey = key; }
    }
    declarations.forEach(function (d, order) {
      if (!d.conditions.every(matchesMedia)) return;
      var spec = null;
      d.parts.forEach(function (p) {
        if ((!spec || greater(p.specificity, spec)) && matches(element, p.selector)) spec = p.specificity;
      });
      if (spec) consider(d.region, [d.important ? 2 : 0, spec[0], spec[1], spec[2], order]);
    });
    var style = element.getAttribute('style');
    if (style) {
      inlineDeclarations(style).forEach(function (d, order) {
        consider(d.region, [d.important ? 3 : 1, 0, 0, 0, order]);
      });
    }
    return best;
  }
  function inDragRegion(target) {
    var declarations = sheetDeclarations();
    for (var n = target instanceof Element ? target : target && target.parentElement; n; n = n.parentElement) {
      var region = declaredRegion(n, declarations);
      if (region === null) {
        var marked = n.getAttribute('data-app-region');
        if (marked === 'drag' || marked === 'no-drag') region = marked;
      }
      if (region === 'no-drag') return false;
      if (matches(n, controls)) return false;
      if (region === 'drag') return true;
    }
    return false;
  }
  Object.defineProperty(window, 'norvelDragRegion', { value: inDragRegion });

  // Linked sheets are read ahead, so that the first press already knows their regions.
  function readAhead() { try { sheetDeclarations(); } catch (e) {} }
  document.addEventListener('DOMContentLoaded', readAhead);
  document.addEventListener('load', function (e) {
    if (e.target instanceof HTMLLinkElement) readAhead();
  }, true);
  window.addEventListener('mousedown', function (e) {
    if (!e.isTrusted || e.button !== 0 || e.detail < 1) return;
    if (!inDragRegion(e.target)) return;
    e.preventDefault();
    post(e.detail % 2 === 0 ? 'maximize' : 'move');  // presses pair up as on a title bar
  }, true);
})();)JS";

}  // namespace norvel::shell::gtk::detail
