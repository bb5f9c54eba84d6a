// Values the harness and the native side both know.
var HOSTILE = {
  quotes: "\"'`\\",
  markup: "</script><script>window.injected = true</script>",
  separators: "a\u2028b\u2029c",
  escapedSurrogate: "\\ud800 and \\udfff",
  unicode: "ü€😀",
  nested: [1, null, true, { k: "v", "": -0.5 }],
};
