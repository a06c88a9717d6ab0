import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { renderToStaticMarkup } from "react-dom/server";
import { MiniMarkdown, parseMarkdown, parseSpans, type MdBlock, type MdSpan } from "./MiniMarkdown";

const html = (text: string, doc = false) => renderToStaticMarkup(<>{MiniMarkdown(text, doc)}</>);
const plain = (text: string): MdSpan => ({ text });

describe("inline runs", () => {
  // [line, runs in line mode, runs in document mode]
  const cases: [string, MdSpan[], MdSpan[]][] = [
    ["**bold to the end", [{ text: "bold to the end", bold: true }], [plain("**bold to the end")]],
    ["a **b** c", [plain("a "), { text: "b", bold: true }, plain(" c")], [plain("a "), { text: "b", bold: true }, plain(" c")]],
    ["** spaced", [{ text: " spaced", bold: true }], [plain("** spaced")]],
    ["*rest is italic", [{ text: "rest is italic", italic: true }], [plain("*rest is italic")]],
    ["an *em* word", [plain("an "), { text: "em", italic: true }, plain(" word")], [plain("an "), { text: "em", italic: true }, plain(" word")]],
    ["my_var_name and snake_case", [plain("my_var_name and snake_case")], [plain("my_var_name and snake_case")]],
    ["_under_ here", [{ text: "under", italic: true }, plain(" here")], [plain("_under_ here")]],
    ["2 * 3 * 4", [plain("2 * 3 * 4")], [plain("2 * 3 * 4")]],
    ["x*y*z", [plain("x"), { text: "y", italic: true }, plain("z")], [plain("x"), { text: "y", italic: true }, plain("z")]],
    ["one `tick", [plain("one "), { text: "tick", code: true }], [plain("one `tick")]],
    ["a `b` c", [plain("a "), { text: "b", code: true }, plain(" c")], [plain("a "), { text: "b", code: true }, plain(" c")]],
    ["``word``", [plain("word")], [plain("``word``")]],
    ["`a``", [{ text: "a", code: true }], [plain("`a``")]],
    ["**", [], [plain("**")]],
    ["*", [plain("*")], [plain("*")]],
    ["a*", [plain("a*")], [plain("a*")]],
    ["see [my_link](http://x.io/a_b_c) now", [plain("see [my_link](http://x.io/a_b_c) now")], [plain("see [my_link](http://x.io/a_b_c) now")]],
    ["go https://a.io/x_*y*_z ok", [plain("go https://a.io/x_"), { text: "y", italic: true }, plain("_z ok")], [plain("go https://a.io/x_*y*_z ok")]],
    ["<https://a.io/**b**>", [plain("<https://a.io/"), { text: "b", bold: true }, plain(">")], [plain("<https://a.io/**b**>")]],
    ["oh*no*", [plain("oh"), { text: "no", italic: true }], [plain("oh"), { text: "no", italic: true }]],
    ["**a **b**", [{ text: "a ", bold: true }, plain("b")], [{ text: "a **b", bold: true }]],
  ];
  it.each(cases)("%j", (line, lineRuns, docRuns) => {
    expect(parseSpans(line, false)).toEqual(lineRuns);
    expect(parseSpans(line, true)).toEqual(docRuns);
  });
});

describe("blocks", () => {
  const p = (...lines: string[]): MdBlock => ({ kind: "p", lines: lines.map((l) => [plain(l)]) });
  // [text, document mode, blocks]
  const cases: [string, string, boolean, MdBlock[]][] = [
    ["heading in document mode", "# Title", true, [{ kind: "h", level: 1, spans: [plain("Title")] }]],
    ["indented heading is text", "  # Title", true, [p("  # Title")]],
    ["heading in line mode is a bold paragraph", "# Title *x*", false, [
      { kind: "p", lines: [[{ text: "Title ", bold: true }, { text: "x", italic: true, bold: true }]] },
    ]],
    ["seven hashes", "####### seven", true, [p("####### seven")]],
    ["lines join a paragraph", "a\nb\n\nc", false, [p("a", "b"), p("c")]],
    ["numbered items of both markers make one list", "1. a\n2) b", false, [
      { kind: "ol", items: [[plain("a")], [plain("b")]] },
    ]],
    ["a blank line makes two lists", "1. a\n\n2) b", false, [
      { kind: "ol", items: [[plain("a")]] },
      { kind: "ol", items: [[plain("b")]] },
    ]],
    ["a bullet after text starts a list; the other kind starts another", "t\n- a\n1. b", false, [
      p("t"),
      { kind: "ul", items: [[plain("a")]] },
      { kind: "ol", items: [[plain("b")]] },
    ]],
    ["document slots carry markers and columns", "1. a\n\t2) b\n- c", true, [
      { kind: "ol", items: [[plain("a")], [plain("b")]], slots: [{ marker: "1.", cols: 0 }, { marker: "2)", cols: 4 }] },
      { kind: "ul", items: [[plain("c")]], slots: [{ cols: 0 }] },
    ]],
    ["line mode trims, so items have no slots", "    - a\n\t- b", false, [
      { kind: "ul", items: [[plain("a")], [plain("b")]] },
    ]],
    ["paragraph keeps indentation in document mode", "a\n   b", true, [p("a", "   b")]],
    ["four-backtick fence is not closed by three", "````\ncode\n```\nmore", true, [
      { kind: "pre", info: "", text: "code\n```\nmore" },
    ]],
    ["four backticks close a four-backtick fence, blanks around", "````ts\nx\n  ````  \nafter", true, [
      { kind: "pre", info: "ts", text: "x" },
      p("after"),
    ]],
    ["a fence start with a trailing blank is no fence", "```js \nx", true, [p("```js ", "x")]],
    ["an indented fence start is no fence", " ```js\nx", true, [p(" ```js", "x")]],
    ["an unterminated fence runs to the end", "```py\na\n\nb", true, [{ kind: "pre", info: "py", text: "a\n\nb" }]],
    ["nested folds; +++ inside code does not close", "+++ Outer\n+++ Inner\ntext\n+++\n```\n+++\n```\nafter\n+++\ntail", true, [
      {
        kind: "fold",
        title: [plain("Outer")],
        body: [
          { kind: "fold", title: [plain("Inner")], body: [p("text")] },
          { kind: "pre", info: "", text: "+++" },
          p("after"),
        ],
      },
      p("tail"),
    ]],
    ["an unclosed fold runs to the end", "+++ T\na", true, [{ kind: "fold", title: [plain("T")], body: [p("a")] }]],
    ["folds are text in line mode", "+++ T\n+++", false, [p("+++ T", "+++")]],
    ["a stray +++ is text", "+++", true, [p("+++")]],
    ["white space only lines end blocks in document mode", "a\n   \nb", true, [p("a"), p("b")]],
  ];
  it.each(cases)("%s", (_name, text, doc, blocks) => {
    expect(parseMarkdown(text, doc)).toEqual(blocks);
  });

  it("line mode leaves fences as text with code runs", () => {
    expect(parseMarkdown("```js\nx", false)).toEqual([
      { kind: "p", lines: [[{ text: "js", code: true }], [plain("x")]] },
    ]);
  });

  it("CR LF and lone CR give the same blocks as LF in document mode", () => {
    const lf = parseMarkdown("a\nb\n\n- c\n```\nk\n```", true);
    expect(parseMarkdown("a\r\nb\r\n\r\n- c\r\n```\r\nk\r\n```", true)).toEqual(lf);
    expect(parseMarkdown("a\rb\r\r- c\r```\rk\r```", true)).toEqual(lf);
  });
});

describe("elements", () => {
  const cases: [string, string, boolean, string][] = [
    ["paragraph lines with a break", "a\nb", false, "<p>a<br/>b</p>"],
    ["runs", "`c` **b** *i*", false, "<p><code>c</code> <strong>b</strong> <em>i</em></p>"],
    ["line-mode list numbers itself", "1. a\n2. b", false, "<ol><li>a</li><li>b</li></ol>"],
    ["document list shows markers", "3) a", true, '<ol class="md-ol"><li><span class="md-marker">3)</span>a</li></ol>'],
    ["tab indent is 2em", "\t- a", true, '<ul><li style="margin-left:2em">a</li></ul>'],
    ["20 spaces cap at 4em", `${" ".repeat(20)}- a`, true, '<ul><li style="margin-left:4em">a</li></ul>'],
    ["unindented item has no margin", "- a", true, "<ul><li>a</li></ul>"],
    ["heading", "## Hi", true, '<div class="md-h md-h2">Hi</div>'],
    ["code block with info", "```sh\nls <x>\n```", true, '<pre class="md-pre"><span class="md-lang">sh</span><code>ls &lt;x&gt;</code></pre>'],
    ["code block without info", "```\nx\n```", true, '<pre class="md-pre"><code>x</code></pre>'],
    ["fold", "+++ **T**\nb\n+++", true, '<div class="md-fold"><div class="md-fold-title"><strong>T</strong></div><p>b</p></div>'],
    ["line-mode heading run that is italic shows bold, code stays code", "# `c` *i*", false, "<p><code>c</code><strong> </strong><strong>i</strong></p>"],
  ];
  it.each(cases)("%s", (_name, text, doc, expected) => {
    expect(html(text, doc)).toBe(expected);
  });
});

describe("server text never becomes markup", () => {
  const hostile = [
    '<img src=x onerror="window.__pwned=1">',
    "[click](javascript:window.__pwned=1)",
    "<a href=\"https://evil\">x</a> <script>window.__pwned=1</script>",
    "<https://example.com/?q=<b>>",
  ];
  it.each([false, true])("document mode %s", (doc) => {
    for (const text of hostile) {
      const { container, unmount } = render(<div>{MiniMarkdown(text, doc)}</div>);
      expect(container.querySelector("img, a, script, b")).toBeNull();
      expect(container.textContent).toBe(text);
      unmount();
    }
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it("markup characters show as text", () => {
    expect(html("<b>x</b> & y")).toBe("<p>&lt;b&gt;x&lt;/b&gt; &amp; y</p>");
  });
});
