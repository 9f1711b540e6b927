// An in-theme drop-down over a native select. The select stays in the document (hidden by the
// styles) and keeps its value and change events, so every reader and listener of the page
// keeps working; the drop-down is only a view, rebuilt from the select's live options each time
// it opens. Long lists get a search field with keyboard control.
(function (root) {
  'use strict';

  const SEARCH_FROM = 8;
  const KEY_HINT = '\u2191\u2193 move \u00b7 Enter select \u00b7 Esc close';
  const MATCHES = 'Matches';
  const SVG_ATTRS =
    'viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" ' +
    'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"';
  const CHEVRON = '<svg class="cselect__chev" ' + SVG_ATTRS + '><path d="M6 9l6 6 6-6"/></svg>';
  const MAGNIFIER =
    '<svg ' + SVG_ATTRS + '><circle cx="11" cy="11" r="7"/><path d="M20 20l-3.5-3.5"/></svg>';
  // Space the menu keeps from the window's edge, and from the edge of a clipping ancestor.
  const WINDOW_MARGIN = 8;
  const CLIP_MARGIN = 2;

  function escapeHtml(value) {
    return String(value == null ? '' : value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  function escapeRegExp(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  // The options of a select as the list reads them: hidden ones are never listed.
  function readOptions(select) {
    return Array.from(select.options)
      .filter((o) => !o.hidden)
      .map((o) => ({
        value: o.value,
        text: o.text,
        group: o.getAttribute('data-group') || '',
        tag: o.getAttribute('data-tag') || '',
      }));
  }

  // With a search text: those whose text or value starts with it first, then those whose text
  // merely contains it, each part in option order.
  function filterOptions(options, query) {
    const ql = String(query == null ? '' : query).trim().toLowerCase();
    if (!ql) return options.slice();
    const starts = [];
    const contains = [];
    for (const o of options) {
      const text = o.text.toLowerCase();
      if (text.startsWith(ql) || o.value.toLowerCase().startsWith(ql)) starts.push(o);
      else if (text.includes(ql)) contains.push(o);
    }
    return starts.concat(contains);
  }

  // The label with the first match of the search text in bold. The text around the match and
  // the match are escaped apart, so a search never matches inside an escape such as "&amp;".
  function markLabel(label, query) {
    const q = String(query == null ? '' : query).trim();
    const m = q ? new RegExp(escapeRegExp(q), 'i').exec(label) : null;
    if (!m) return escapeHtml(label);
    const end = m.index + m[0].length;
    return (
      escapeHtml(label.slice(0, m.index)) + '<b>' + escapeHtml(m[0]) + '</b>' +
      escapeHtml(label.slice(end))
    );
  }

  // The list's markup, and which item to highlight first (-1 when nothing is listed).
  function listHtml(options, selectedValue, query) {
    const searching = String(query == null ? '' : query).trim() !== '';
    const shown = filterOptions(options, query);
    let html = '';
    let group = '';
    let selectedIndex = -1;
    shown.forEach((o, i) => {
      const g = searching ? MATCHES : o.group;
      if (g && g !== group) {
        html += '<div class="cselect__group">' + escapeHtml(g) + '</div>';
        group = g;
      }
      const selected = o.value === selectedValue;
      if (selected && selectedIndex === -1) selectedIndex = i;
      html +=
        '<button type="button" class="cselect__item' + (selected ? ' is-selected' : '') +
        '" role="option" aria-selected="' + selected + '" data-value="' + escapeHtml(o.value) +
        '"><span class="cselect__text">' + markLabel(o.text, query) + '</span>' +
        (o.tag ? '<span class="cselect__tag">' + escapeHtml(o.tag) + '</span>' : '') +
        '</button>';
    });
    if (shown.length === 0) return { html: '<div class="cselect__none">No matches</div>', active: -1 };
    const active = searching || selectedIndex === -1 ? 0 : selectedIndex;
    return { html, active };
  }

  // The nearest ancestor below the body that clips its content.
  function clippingAncestor(el) {
    const doc = el.ownerDocument;
    for (let a = el.parentElement; a && a !== doc.body && a !== doc.documentElement; a = a.parentElement) {
      const cs = doc.defaultView.getComputedStyle(a);
      if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') return a;
    }
    return null;
  }

  function enhance(select, opts) {
    if (!select || select.dataset.enhanced) return null;
    const o = opts || {};
    select.dataset.enhanced = '1';
    const doc = select.ownerDocument;
    const win = doc.defaultView;

    const wrap = doc.createElement('div');
    wrap.className = 'cselect' + (o.className ? ' ' + o.className : '');
    select.parentNode.insertBefore(wrap, select);
    wrap.appendChild(select);

    const button = doc.createElement('button');
    button.type = 'button';
    button.className = 'cselect__btn';
    button.setAttribute('aria-haspopup', 'listbox');
    button.setAttribute('aria-expanded', 'false');
    if (o.ariaLabel) button.setAttribute('aria-label', o.ariaLabel);
    button.innerHTML = '<span class="cselect__label"></span>' + CHEVRON;
    const label = button.firstChild;

    const menu = doc.createElement('div');
    menu.className = 'cselect__menu';
    menu.innerHTML =
      '<label class="cselect__search">' + MAGNIFIER +
      '<input type="text" spellcheck="false" autocomplete="off" autocorrect="off" ' +
      'autocapitalize="off" aria-label="Search"></label>' +
      '<div class="cselect__list" role="listbox"></div>' +
      '<div class="cselect__keys">' + escapeHtml(KEY_HINT) + '</div>';
    const searchRow = menu.querySelector('.cselect__search');
    const input = menu.querySelector('input');
    const list = menu.querySelector('.cselect__list');
    const keys = menu.querySelector('.cselect__keys');
    wrap.append(button, menu);

    let active = -1;

    const isOpen = () => menu.classList.contains('open');
    const items = () => list.querySelectorAll('.cselect__item');
    const searchable = () =>
      o.search === true || (o.search !== false && select.options.length >= SEARCH_FROM);

    function sync() {
      const opt = select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
      label.textContent = opt ? opt.text : o.placeholder || '';
      label.classList.toggle('is-empty', !opt);
    }

    function highlight(i) {
      const all = items();
      if (all.length === 0) {
        active = -1;
        return;
      }
      active = Math.max(0, Math.min(i, all.length - 1));
      all.forEach((el, k) => el.classList.toggle('is-active', k === active));
      all[active].scrollIntoView({ block: 'nearest', inline: 'nearest' });
    }

    function build() {
      const built = listHtml(readOptions(select), select.value, input.value);
      list.innerHTML = built.html;
      highlight(built.active);
    }

    // Keeps the open menu inside the window, or inside the ancestor that clips it: it opens
    // leftward past the right edge and upward past the bottom edge when there is more room
    // above the button.
    function place() {
      menu.classList.remove('cselect__menu--right', 'cselect__menu--up');
      let right = win.innerWidth - WINDOW_MARGIN;
      let bottom = win.innerHeight - WINDOW_MARGIN;
      let top = WINDOW_MARGIN;
      const clip = clippingAncestor(wrap);
      if (clip) {
        const r = clip.getBoundingClientRect();
        right = Math.min(right, r.right - CLIP_MARGIN);
        bottom = Math.min(bottom, r.bottom - CLIP_MARGIN);
        top = Math.max(top, r.top + CLIP_MARGIN);
      }
      const m = menu.getBoundingClientRect();
      if (m.right > right) menu.classList.add('cselect__menu--right');
      const b = button.getBoundingClientRect();
      if (m.bottom > bottom && b.top - top > bottom - b.bottom) menu.classList.add('cselect__menu--up');
    }

    function open() {
      input.value = '';
      const withSearch = searchable();
      searchRow.hidden = !withSearch;
      keys.hidden = !withSearch;
      build();
      menu.classList.add('open');
      button.setAttribute('aria-expanded', 'true');
      place();
      // An element still hidden by the opening transition refuses focus.
      if (withSearch) win.requestAnimationFrame(() => input.focus());
      if (typeof o.onOpen === 'function') o.onOpen();
    }

    function close() {
      menu.classList.remove('open');
      button.setAttribute('aria-expanded', 'false');
    }

    function choose(value) {
      if (value !== select.value) {
        select.value = value;
        select.dispatchEvent(new win.Event('change', { bubbles: true }));
      }
      close();
      button.focus();
    }

    function onOpenKey(e) {
      if (!isOpen()) return;
      switch (e.key) {
        case 'ArrowDown':
          highlight(active + 1);
          break;
        case 'ArrowUp':
          highlight(active - 1);
          break;
        case 'Enter': {
          const item = items()[active];
          if (item) choose(item.getAttribute('data-value'));
          break;
        }
        case 'Escape':
          close();
          button.focus();
          e.stopImmediatePropagation();
          e.stopPropagation();
          break;
        default:
          return;
      }
      e.preventDefault();
    }

    button.addEventListener('keydown', (e) => {
      if (isOpen()) return onOpenKey(e);
      if (e.key === 'ArrowDown' || e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        open();
      }
    });
    menu.addEventListener('keydown', onOpenKey);
    button.addEventListener('click', (e) => {
      e.stopPropagation();
      if (isOpen()) close();
      else open();
    });
    menu.addEventListener('click', (e) => {
      e.stopPropagation();
      const item = e.target.closest('.cselect__item');
      if (item && menu.contains(item)) choose(item.getAttribute('data-value'));
    });
    list.addEventListener('mousemove', (e) => {
      const item = e.target.closest('.cselect__item');
      if (!item) return;
      const i = Array.prototype.indexOf.call(items(), item);
      if (i !== -1 && i !== active) highlight(i);
    });
    input.addEventListener('input', build);
    doc.addEventListener('click', () => {
      if (isOpen()) close();
    });
    select.addEventListener('change', sync);

    sync();
    return {
      open,
      close,
      sync,
      refresh() {
        sync();
        if (isOpen()) build();
      },
      button,
    };
  }

  const CSelect = Object.freeze({ enhance, SEARCH_FROM });

  if (typeof module !== 'undefined' && module.exports) {
    // The pure parts too, for tests.
    module.exports = Object.assign({ filterOptions, markLabel, listHtml }, CSelect);
  } else {
    root.CSelect = CSelect;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this);
