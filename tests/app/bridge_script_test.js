// Runs the bridge script (read from standard input) in a script engine against a stand-in for the
// shell's invoke function, and checks what the page sees.
'use strict';
const assert = require('assert');
const vm = require('vm');
const source = require('fs').readFileSync(0, 'utf8');

// Values made inside the page's realm, compared as plain data.
const plain = (x) => JSON.parse(JSON.stringify(x));

let unhandled = 0;
process.on('unhandledRejection', () => { unhandled += 1; });

function page(answer) {
  const calls = [];
  const win = {};
  win.window = win;
  win.__norvelShell = {
    invoke(command, args) {
      calls.push([command, args]);
      return answer(command, args);
    },
  };
  const ctx = vm.createContext(win);
  vm.runInContext(source, ctx);
  return { win, ctx, calls };
}

(async () => {
  // What the script leaves behind: the object and the emit function, nothing else.
  const { win, ctx, calls } = page((command) =>
    command === 'app_version' ? Promise.resolve('0.2.0') : Promise.reject(new Error('refused ' + command)));
  assert.deepStrictEqual(Object.keys(win).sort(), ['__norvelShell', 'norvelDesktop', 'window']);
  const emit = Object.getOwnPropertyDescriptor(win, '__norvelDesktopEmit');
  assert.strictEqual(typeof emit.value, 'function');
  assert.deepStrictEqual([emit.writable, emit.enumerable, emit.configurable], [false, false, false]);
  const d = win.norvelDesktop;
  assert.deepStrictEqual(Object.keys(d), ['setUnread', 'updateReady', 'onUpdateReady', 'restartToUpdate', 'appVersion',
    'openStartupSettings', 'minimizeWindow', 'toggleMaximizeWindow', 'closeWindow', 'isMaximized', 'onMaximizedChange']);
  const own = Object.getOwnPropertyDescriptor(win, 'norvelDesktop');
  assert.ok(own.writable && own.enumerable);

  // send: nothing back, every failure swallowed; invoke: the promise as it is.
  assert.strictEqual(d.setUnread(3, '/support'), undefined);
  assert.deepStrictEqual(plain(calls[0]), ['set_unread', { count: 3, href: '/support' }]);
  for (const m of ['restartToUpdate', 'openStartupSettings', 'minimizeWindow', 'toggleMaximizeWindow', 'closeWindow'])
    assert.strictEqual(d[m](), undefined);
  assert.deepStrictEqual(calls.slice(1).map((c) => c[0]), ['restart_to_update', 'open_startup_settings',
    'minimize_window', 'toggle_maximize_window', 'close_window']);
  assert.ok(calls.slice(1).every((c) => c[1] === undefined));
  assert.strictEqual(await d.appVersion(), '0.2.0');
  await assert.rejects(d.updateReady(), /refused update_ready/);
  await assert.rejects(d.isMaximized(), /refused is_maximized/);

  // Listeners: called in order with the value; onUpdateReady callbacks get no argument.
  const seen = [];
  assert.strictEqual(d.onMaximizedChange((v) => seen.push(['a', v])), 1);
  assert.strictEqual(d.onMaximizedChange((v) => seen.push(['b', v])), 2);
  assert.strictEqual(d.onUpdateReady((...args) => seen.push(['u', args.length])), 1);
  assert.strictEqual(win.__norvelDesktopEmit('maximized', true), undefined);
  win.__norvelDesktopEmit('update-ready', true);
  for (const name of ['other', 'constructor', '__proto__', 'toString', 'hasOwnProperty']) win.__norvelDesktopEmit(name, true);
  assert.deepStrictEqual(plain(seen), [['a', true], ['b', true], ['u', 0]]);

  // A callback that throws stops the delivery to the ones after it.
  const { win: w2 } = page(() => Promise.resolve(null));
  const order = [];
  w2.norvelDesktop.onMaximizedChange(() => { order.push(1); throw new Error('boom'); });
  w2.norvelDesktop.onMaximizedChange(() => order.push(2));
  assert.throws(() => w2.__norvelDesktopEmit('maximized', false), /boom/);
  assert.deepStrictEqual(order, [1]);

  // A second run in the same document changes nothing.
  const before = win.norvelDesktop;
  vm.runInContext(source, ctx);
  assert.strictEqual(win.norvelDesktop, before);
  assert.strictEqual(Object.getOwnPropertyDescriptor(win, '__norvelDesktopEmit').value, emit.value);
  seen.length = 0;
  win.__norvelDesktopEmit('maximized', false);
  assert.deepStrictEqual(plain(seen), [['a', false], ['b', false]]);

  await new Promise((r) => setTimeout(r, 10));
  assert.strictEqual(unhandled, 0);  // send() swallowed every rejection
})().catch((e) => { console.error(e); process.exit(1); });
