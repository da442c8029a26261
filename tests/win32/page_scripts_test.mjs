// The scripts the Windows shell adds to every document, run in a real JavaScript engine: the
// WebView2 double only models what they do, so this is where their text itself is proven.
// Each document gets a fresh global with a stand-in for the engine's prompt() and the frame's
// chrome.webview, as WebView2 gives them.
//
// Usage: node page_scripts_test.mjs <webview2_prompts.cpp> <webview2_page_rules.cpp>

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { webcrypto } from 'node:crypto';
import vm from 'node:vm';

function scriptIn(source) {
  const found = /R"JS\(([\s\S]*?)\)JS"/.exec(readFileSync(source, 'utf8'));
  assert.ok(found, `no page script in ${source}`);
  return found[1];
}

const [promptScript, printScript] = process.argv.slice(2).map(scriptIn);

// One document: what the engine's prompt() was asked and what went through postMessage, in
// the order the engine saw them.
function documentWith({ webview = true } = {}) {
  const seen = [];
  const global = {
    crypto: {
      getRandomValues: webcrypto.getRandomValues.bind(webcrypto),
    },
    prompt(message, given) {
      seen.push({ prompt: [message, given] });
      return `answer to ${message}`;
    },
    print() {
      seen.push({ print: true });
    },
  };
  if (webview) {
    global.chrome = { webview: { postMessage: (message) => seen.push({ posted: message }) } };
  }
  const context = vm.createContext(global);
  vm.runInContext('var window = globalThis;', context);
  return {
    seen,
    run: (code) => vm.runInContext(code, context),
  };
}

const failures = [];
function check(name, body) {
  try {
    body();
    console.log(`ok - ${name}`);
  } catch (error) {
    failures.push(name);
    console.log(`not ok - ${name}\n${error.stack}`);
  }
}

const tokenOf = (posted) => {
  const word = JSON.parse(posted);
  assert.deepEqual(Object.keys(word), ['prompt']);
  assert.match(word.prompt, /^[0-9a-f]{32}$/);
  return word.prompt;
};

check('prompt() sends its word first, then asks the engine with the word ahead of the message', () => {
  const page = documentWith();
  page.run(promptScript);
  const answer = page.run('prompt("Name the clip", "clip-1")');
  assert.equal(page.seen.length, 2);
  const token = tokenOf(page.seen[0].posted);
  assert.deepEqual(page.seen[1].prompt, [`${token}Name the clip`, 'clip-1']);
  // The engine's answer, as the operator gave it, is the page's.
  assert.equal(answer, `answer to ${token}Name the clip`);
});

check('every call has a word of its own', () => {
  const page = documentWith();
  page.run(promptScript);
  page.run('prompt("a"); prompt("a");');
  const tokens = page.seen.filter((s) => s.posted).map((s) => tokenOf(s.posted));
  assert.equal(tokens.length, 2);
  assert.notEqual(tokens[0], tokens[1]);
});

check('arguments read as the engine reads them', () => {
  const cases = [
    ['prompt()', '', ''],
    ['prompt(undefined, undefined)', '', ''],
    ['prompt(null)', 'null', ''],
    ['prompt(42, 7)', '42', '7'],
    ['prompt("x", "")', 'x', ''],
  ];
  for (const [call, message, given] of cases) {
    const page = documentWith();
    page.run(promptScript);
    page.run(call);
    const token = tokenOf(page.seen[0].posted);
    assert.deepEqual(page.seen[1].prompt, [token + message, given], call);
  }
});

check('what the page changes later does not reach the word', () => {
  const page = documentWith();
  page.run(promptScript);
  page.run(`
    chrome.webview.postMessage = () => {};
    crypto.getRandomValues = (bytes) => bytes;
  `);
  page.run('prompt("after")');
  const token = tokenOf(page.seen[0].posted);
  assert.notEqual(token, '0'.repeat(32));
  assert.deepEqual(page.seen[1].prompt, [`${token}after`, '']);
});

check('a frame without the web-message channel keeps the engine prompt as it is', () => {
  const page = documentWith({ webview: false });
  page.run(promptScript);
  page.run('prompt("plain", "x")');
  assert.deepEqual(page.seen, [{ prompt: ['plain', 'x'] }]);
});

check('print() does nothing, and the page cannot put it back', () => {
  const page = documentWith();
  page.run(printScript);
  page.run('print(); window.print();');
  assert.deepEqual(page.seen, []);
  const kept = page.run(`
    var refusal = window.print;
    try { window.print = () => 1; } catch (e) {}
    try { Object.defineProperty(window, "print", { value: () => 1 }); } catch (e) {}
    try { delete window.print; } catch (e) {}
    window.print === refusal;
  `);
  assert.equal(kept, true);
});

if (failures.length > 0) {
  console.log(`${failures.length} failed: ${failures.join('; ')}`);
  process.exit(1);
}
