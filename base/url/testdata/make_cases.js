// Regenerates url_cases.json from Node's built-in WHATWG URL parser:
//   node base/url/testdata/make_cases.js > base/url/testdata/url_cases.json
// Each case is an input (and optional base) with what the parser produced,
// or "failure": true when the parser refused it.
const inputs = [
  // Special schemes, default ports, case folding.
  ["https://example.com/"], ["HTTPS://EXAMPLE.COM:443/a"], ["http://example.com:80/"],
  ["http://example.com:8080/x?y#z"], ["ws://h:80/"], ["wss://h:443/"], ["ftp://h:21/"],
  ["ftp://h:2121/f"], ["http://h:00080/"], ["http://h:65535/"], ["http://h:65536/"],
  ["http://h:8a/"], ["http://h:/p"], ["https://example.com"],
  // Userinfo.
  ["https://user:pa ss@host/"], ["https://u@h/"], ["https://:secret@h/"],
  ["https://a@b@c/"], ["https://u:p:q@h/"], ["https://@h/"], ["https://user@/"],
  ["https://img.test@evil.test/"], ["https://evil.test\\@img.test/"],
  // Backslashes, tabs, newlines, trimming.
  ["http:\\\\h\\a\\b"], ["  \t https://ex\nample.com/pa\tth \x01"], ["https:/h/p"],
  ["https:h/p"], ["https:///h/p"],
  // IDNA and domain rules.
  ["https://bücher.example/"], ["https://BÜCHER.Example/"], ["https://日本語。jp/"],
  ["https://xn--bcher-kva.example/"], ["https://ex%41mple.com/"], ["https://a b/"],
  ["https://a%20b/"], ["https://a<b/"], ["https://exa%mple/"],
  // IPv4 number forms.
  ["http://192.168.0.1/"], ["http://0x7f.1/"], ["http://0300.0250.0.1/"], ["http://3232235521/"],
  ["http://127.1/"], ["http://0x7F000001/"], ["http://1.2.3.4./"], ["http://256.1.1.1/"],
  ["http://1.2.3.4.5/"], ["http://1.2.3.09/"], ["http://4294967296/"], ["http://0x/"],
  ["http://1.2.3.256/"], ["http://1.65536/"], ["http://foo.09/"], ["http://foo.1a/"],
  // IPv6.
  ["http://[::1]/"], ["http://[0:0:0:0:0:0:0:1]:8080/"], ["http://[2001:DB8::0:1]/"],
  ["http://[2001:db8:0:0:1:0:0:1]/"], ["http://[::ffff:192.168.0.1]/"], ["http://[1::]/"],
  ["http://[1:2:3:4:5:6:7:8]/"], ["http://[1:2:3:4:5:6:7:8:9]/"], ["http://[::1/"],
  ["http://[g::1]/"], ["http://[1:0:0:2:0:0:0:3]/"], ["http://[::1.2.3]/"],
  // Paths, dots, encoding.
  ["http://h/a/./b/../c"], ["http://h/a/%2e/b/%2E%2e/c"], ["http://h/.."], ["http://h/a/.."],
  ["http://h/ä ö?q=ä ö#f ä"], ["http://h/p?'q'"], ["foo://h/p?'q'"], ["http://h/{x}`^|"],
  ["http://h/#a`b<c"], ["http://h?"], ["http://h#"], ["http://h/p?a#"],
  // Non-special schemes.
  ["socks5://proxy.test:1080"], ["socks5h://User:Pw@Proxy.Test:1080/"], ["socks5:word"],
  ["localhost:8080"], ["mailto:a@b.c"], ["foo://"], ["foo:///x"], ["foo://h:99/x/../y"],
  ["foo:/.//p"], ["SOCKS5://H:1/"], ["data:text/plain,a b"],
  // file.
  ["file:///tmp/a%20b"], ["file://localhost/etc/x"], ["file://HOST/share"], ["file:/c:/x"],
  ["file:///C|/dir/../.."], ["file:c:\\a\\b"],
  // Not URLs.
  [""], ["nope"], ["//h/p"], ["http://"], ["http:"], ["1http://h/"],
  // Relative resolution.
  ["b/c", "http://h/a/x"], ["../d", "http://h/a/b/c"], ["/abs", "http://h/a/b?q"],
  ["?q2", "http://h/a/b?q#f"], ["#f2", "http://h/a/b?q#f"], ["", "http://h/a/b?q#f"],
  ["//other/p", "https://h/a"], ["\\\\other\\p", "https://h/a"], ["https:rel", "https://h/a/b"],
  ["http:rel", "https://h/a/b"], ["ftp://x/", "https://h/"], ["g;x?y#s", "http://a/b/c/d;p?q"],
  ["../../../g", "http://a/b/c/d;p?q"], ["x", "mailto:a@b"], ["#frag", "mailto:a@b"],
  ["x/y", "foo://h/a/b"], ["..", "file:///C:/a/b"], ["/p", "file:///C:/a/b"],
  ["x", "file:///tmp/dir/"],
];

const cases = inputs.map(([input, base]) => {
  const c = { input };
  if (base !== undefined) c.base = base;
  let u;
  try {
    u = base === undefined ? new URL(input) : new URL(input, base);
  } catch (e) {
    c.failure = true;
    return c;
  }
  Object.assign(c, {
    href: u.href, protocol: u.protocol, username: u.username, password: u.password,
    hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search,
    hash: u.hash, origin: u.origin,
  });
  return c;
});
process.stdout.write(JSON.stringify(cases, null, 1) + "\n");
