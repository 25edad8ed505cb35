// HTML reduced to text: one row per case for the layout, references, white
// space, links and broken markup, then hostile documents (deep nesting,
// stray end tags, invalid bytes, oversize text) and libxml2's silence.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mime/charset.h"
#include "mime/html.h"

using namespace ej::mime;

namespace {

// Feeds HTML strings to html_to_text and compares the text that comes back byte for byte. Most
// tests pass a table of Row values to check, which runs each input on its own, so rows can be
// added or moved freely. Large or noisy documents have output too long to spell out; for these,
// repeat builds the input, seconds_for bounds the time and expect_well_formed checks the promises
// that hold for every result. The last two tests look at what conversions share: libxml2's error
// handlers, and calls made from several threads at once.
struct Row {
  const char *what;
  std::string html, text;
};

// EXPECT and not ASSERT, so one wrong row does not hide the rows after it. All rows of a table
// fail on this same source line, which is why the label and the input are added to the message.
void check(const std::vector<Row> &rows) {
  for (const Row &r : rows) EXPECT_EQ(html_to_text(r.html), r.text) << r.what << "\n  html: " << r.html;
}

// The full size is reserved first, so that a hundred thousand copies are appended without
// reallocating on the way.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; i++) out += s;
  return out;
}

// What the text promises whatever the input: valid UTF-8, no control
// character but LF and tab, no white space at either end, never two blank
// lines in a row, and within the size limit.
void expect_well_formed(const std::string &text) {
  // The text must come through valid_utf8 unchanged, which means there was nothing left in it to
  // repair.
  EXPECT_EQ(valid_utf8(text), text);
  EXPECT_LE(text.size(), kHtmlTextMax);
  // Taken as unsigned char because the bytes of a multi-byte character are 0x80 and up; as signed
  // values they would be negative and pass for control characters below 0x20.
  for (unsigned char c : text) {
    if (c == '\n' || c == '\t') continue;
    // Stops at the first control character, so a bad text gives one message and not thousands.
    // int(c) prints its number instead of the character itself.
    ASSERT_FALSE(c < 0x20 || c == 0x7F) << "control " << int(c);
  }
  // front() and back() may not be called on an empty string, and an empty result is a valid one.
  if (!text.empty()) {
    EXPECT_EQ(std::string(" \t\n").find(text.front()), std::string::npos);
    EXPECT_EQ(std::string(" \t\n").find(text.back()), std::string::npos);
  }
  // Three line feeds in a row are two blank lines: the first ends the text line, the other two are
  // the empty lines.
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
}

// The variadic shape is the one libxml2 asks of a generic handler. The context pointer carries the
// test's counter; the message itself is dropped.
void count_generic(void *calls, const char *, ...) { ++*static_cast<int *>(calls); }
// The error is const from libxml2 2.12 on.
template <typename Error>
void count_structured(void *calls, Error) {
  // Error is deduced from the handler type this function is converted to, so the same source fits
  // both the const and the non-const error pointer.
  ++*static_cast<int *>(calls);
}

// Hands the text out through the pointer, so a test can check the result of the very run it has
// timed. The clock is a steady one, which a change of the system time does not disturb.
double seconds_for(const std::string &html, std::string *text) {
  auto t0 = std::chrono::steady_clock::now();
  *text = html_to_text(html);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Dropped elements leave neither a space nor a line break behind: around script, noscript and
// template, "a", "b" and "e" join to "abe". For display:none the whole property name counts,
// whatever its case and the space around the colon, so "DISPLAY : none" hides its element while
// "mso-display:none" does not.
TEST(HtmlText, WhatIsNotShown) {
  check({
      {"head, title and style",
       "<html><head><title>Subject</title><style>p { color: red }</style></head><body><p>Hi</p></body></html>",
       "Hi"},
      {"script, noscript, template",
       "a<script>var x = '<p>no</p>';</script>b<noscript>c</noscript><template>d</template>e", "abe"},
      {"a style in the body", "<p>x<style>.y{}</style>z</p>", "xz"},
      {"a title in the body", "<body><title>T</title>text</body>", "text"},
      {"comments, also conditional ones", "a<!-- note -->b<!--[if mso]><p>mso</p><![endif]-->c", "abc"},
      {"Outlook's revealed conditionals", "<p><![if !supportLists]>1.<![endif]> item</p>", "1. item"},
      {"iframe fallback text", "a<iframe src=x>frames</iframe>b", "ab"},
      {"hidden and display:none", "<div hidden>h</div><p style=\"color:red; DISPLAY : none\">preview</p><p>shown</p>",
       "shown"},
      {"a property that only ends in display", "<span style=\"mso-display:none\">kept</span>", "kept"},
      {"processing instructions and the doctype", "<!DOCTYPE html><?xml version=\"1.0\"?><p>x</p>", "x"},
  });
}

// Reference 150 is 0x96, a C1 control in Unicode but an en dash in windows-1252, and the dash is
// what is expected. The last row has the same code point as raw UTF-8, C2 96, with the same
// result. Its literals are split because a hex escape would otherwise take the following "b" or
// "e" as another digit. Of an escape sequence only the ESC byte goes; "[31m" is printable and
// stays.
TEST(HtmlText, ReferencesBecomeCharacters) {
  check({
      {"named", "caf&eacute; &euro;5 &hellip; &copy; &mdash;", "caf\u00e9 \u20ac5 \u2026 \u00a9 \u2014"},
      {"markup characters", "&lt;b&gt; &amp; &quot;q&quot; &apos;", "<b> & \"q\" '"},
      {"numeric, decimal and hex", "&#8364; &#x20AC; &#X20ac; &#65;&#x42;", "\u20ac \u20ac \u20ac AB"},
      {"beyond the BMP", "&#128512; &#x1F600;", "\U0001F600 \U0001F600"},
      {"no-break spaces are plain spaces that do not collapse", "a&nbsp;b&nbsp;&nbsp;&nbsp;c&#160;d", "a b   c d"},
      {"C1 references read as windows-1252", "&#150; &#147;q&#148; &#128; &#153;",
       "\u2013 \u201cq\u201d \u20ac \u2122"},
      {"references to nothing are dropped", "a&#0;b&#xD800;c&#x110000;d", "abcd"},
      {"an unknown name stays", "&bogus; & alone", "&bogus; & alone"},
      {"in alt text", "<img alt=\"caf&eacute; &lt;3\">", "[caf\u00e9 <3]"},
      {"soft hyphens and zero-width spaces go", "in&shy;vis&#8203;ible&#xFEFF;", "invisible"},
      {"raw C1 and C0 controls", "a\xC2\x96" "b\x01" "c\x1B[31md\x7F" "e", "a\u2013bc[31mde"},
  });
}

// White space collapses across tags as well: in "x <b> y </b> z" the spaces on both sides of each
// tag become one. Inside pre, spaces and tabs stay and CRLF becomes LF, but the limit of one blank
// line still holds: four line feeds between "a" and "b" come out as two.
TEST(HtmlText, WhiteSpaceCollapsesOutsidePre) {
  check({
      {"runs of any white space", "<p>one  \t two\r\n\n three\fx</p>", "one two three x"},
      {"between inline elements", "<b>bold</b> <i>it</i><b>a</b><i>b</i>", "bold itab"},
      {"around inline elements", "x <b> y </b> z", "x y z"},
      {"at line starts and ends", "<div>   a   </div>   <div>  b  </div>", "a\nb"},
      {"before a line break", "a   <br>   b", "a\nb"},
      {"pre keeps it", "<p>x</p><pre>\n  two  spaces\n\ttab\r\n\r\nend </pre>y",
       "x\n\n  two  spaces\n\ttab\n\nend\n\ny"},
      {"pre with markup inside", "<pre><b>a</b>  <i>b</i>\n c</pre>", "a  b\n c"},
      {"pre still has at most one blank line", "<p>x</p><pre>a\n\n\n\nb</pre>", "x\n\na\n\nb"},
      {"xmp is pre too", "<xmp>a  b</xmp>", "a  b"},
  });
}

// Breaks asked for by neighbouring blocks do not add up; the larger one wins. A div asks for a new
// line and a p for a blank line, so a p inside a div that follows a div gives "a\n\nb". A br just
// before </div> merges with the break of the div, while a br between two divs is a line of its own
// and leaves an empty one.
TEST(HtmlText, BlocksAndBlankLines) {
  check({
      {"paragraphs", "<p>one</p><p>two</p>text", "one\n\ntwo\n\ntext"},
      {"divs", "<div>one</div><div>two</div>three", "one\ntwo\nthree"},
      {"nested blocks ask once", "<div><div><div>a</div></div></div><div><p>b</p></div>", "a\n\nb"},
      {"headings", "<h1>Title</h1><p>body</p><h2>Sub</h2>more", "Title\n\nbody\n\nSub\n\nmore"},
      {"blockquote", "wrote:<blockquote>quoted</blockquote>reply", "wrote:\n\nquoted\n\nreply"},
      {"sectioning", "<header>h</header><section>s</section><article>a</article><footer>f</footer>",
       "h\ns\na\nf"},
      {"a block inside a line", "before<div>in</div>after", "before\nin\nafter"},
      {"br", "one<br>two<br/>three", "one\ntwo\nthree"},
      {"br twice is a blank line", "one<br><br>two", "one\n\ntwo"},
      {"never two blank lines", "a<br><br><br><br><br>b<p></p><p></p><p>c</p><p>&nbsp;</p><p>&nbsp;</p><p>d</p>",
       "a\n\nb\n\nc\n\nd"},
      {"a br ending a block adds nothing", "<div>a<br></div><div>b</div>", "a\nb"},
      {"a br between blocks is an empty line", "<div>a</div><br><div>b</div>", "a\n\nb"},
      {"hr", "<p>above</p><hr><p>below</p>", "above\n\n--------------------\n\nbelow"},
      {"hr between lines", "a<hr>b", "a\n--------------------\nb"},
      {"empty blocks", "<div></div><p></p><div> </div>", ""},
  });
}

// The mark is written only once an item has text, so an empty item neither prints "* " nor passes
// it on to the next paragraph. Each level indents by two spaces, up to the eighth: in the row with
// ten nested lists, level 1 starts at column 0, level 8 after 14 spaces, and levels 9 and 10 stay
// at 14.
TEST(HtmlText, Lists) {
  check({
      {"a list", "<p>Items:</p><ul><li>one</li><li>two</li></ul><p>after</p>", "Items:\n\n* one\n* two\n\nafter"},
      {"ordered lists use the same mark", "<ol><li>a<li>b</ol>", "* a\n* b"},
      {"nesting indents", "<ul><li>one<ul><li>sub<ul><li>subsub</li></ul></li></ul></li><li>two</li></ul>",
       "* one\n  * sub\n    * subsub\n* two"},
      {"further lines of an item align with its text", "<ul><li>first<br>second<ul><li>x</li></ul>back</li></ul>",
       "* first\n  second\n  * x\n  back"},
      {"an empty item shows nothing", "<ul><li></li><li>b</li></ul>", "* b"},
      {"an item outside a list", "<li>loose</li>", "* loose"},
      {"an empty item does not mark what follows", "<ul><li></li></ul><p>text</p>", "text"},
      {"paragraphs in items", "<ul><li><p>a</p></li><li><p>b</p></li></ul>", "* a\n\n* b"},
      {"indentation stops at eight levels", repeat("<ul><li>x", 10), "* x\n  * x\n    * x\n      * x\n        * x\n"
       "          * x\n            * x\n              * x\n              * x\n              * x"},
      {"definition lists", "<dl><dt>term</dt><dd>meaning</dd></dl>", "term\nmeaning"},
  });
}

// The breaks of a block at the start or end of a cell are swallowed, or the paragraphs in each
// cell would tear a row apart: "Q1" and "10" stay on one line with a tab between them. Breaks
// between two blocks of the same cell remain. Tabs for empty cells are kept only when a later cell
// of the row has text.
TEST(HtmlText, Tables) {
  check({
      {"cells are tab separated, rows are lines",
       "<table><tr><th>Name</th><th>Qty</th></tr><tr><td>apple</td><td>3</td></tr></table>",
       "Name\tQty\napple\t3"},
      {"an empty cell keeps the columns", "<table><tr><td>a</td><td></td><td>c</td></tr></table>", "a\t\tc"},
      {"empty cells at the end leave nothing", "<table><tr><td>a</td><td> </td><td></td></tr></table>x", "a\nx"},
      {"white space in cells", "<table>\n <tr>\n  <td> a </td>\n  <td> b </td>\n </tr>\n</table>", "a\tb"},
      {"a paragraph in every cell, as Word writes them",
       "<table><tr><td><p>Q1</p></td><td><p>10</p></td></tr><tr><td><p>Q2</p></td><td><div>12</div></td></tr></table>"
       "<p>after</p>",
       "Q1\t10\nQ2\t12\n\nafter"},
      {"blocks inside a cell still break its lines",
       "<table><tr><td><p>a</p><p>b</p></td><td>c<br>d</td></tr><tr><td></td><td><p></p></td></tr>"
       "<tr><td>e</td></tr></table>",
       "a\n\nb\tc\nd\ne"},
      {"a table inside a cell", "<table><tr><td>out</td><td><table><tr><td>in1</td><td>in2</td></tr>"
       "<tr><td>in3</td></tr></table></td></tr><tr><td>next</td></tr></table>",
       "out\tin1\tin2\nin3\nnext"},
      {"caption and sections",
       "<table><caption>Cap</caption><thead><tr><td>h</td></tr></thead><tbody><tr><td>b</td></tr></tbody></table>",
       "Cap\nh\nb"},
  });
}

TEST(HtmlText, LinksAndImages) {
  check({
      {"text and address", "See <a href=\"https://example.com/page\">the page</a>.",
       "See the page <https://example.com/page>."},
      {"mailto", "<a href=\"mailto:ann@example.com\">write to Ann</a>", "write to Ann <mailto:ann@example.com>"},
      {"the text is the address", "<a href=\"https://example.com/\">https://example.com</a>", "https://example.com"},
      {"the text is the address without its scheme", "<a href=\"https://www.example.com/\">www.example.com</a>",
       "www.example.com"},
      {"the text is the mail address", "<a href=\"mailto:ann@example.com\">ann@example.com</a>", "ann@example.com"},
      {"other schemes show only the text", "<a href=\"javascript:go()\">go</a> <a href=\"#top\">top</a> <a>name</a>",
       "go top name"},
      {"an address cleaned as browsers do", "<a href=\"  https://ex.com/a\n b\t \">x</a>", "x <https://ex.com/a b>"},
      {"a scheme in capitals", "<a href=\"HTTPS://EX.COM\">ex</a>", "ex <HTTPS://EX.COM>"},
      {"a link without text shows nothing", "a<a href=\"https://t.example/p\"><img src=\"p.gif\"></a>b", "ab"},
      {"an image link", "<a href=\"https://ex.com\"><img alt=\"Logo\" src=\"l.png\"></a>", "[Logo] <https://ex.com>"},
      {"a link across lines", "<a href=\"https://ex.com\"><p>one</p><p>two</p></a>", "one\n\ntwo <https://ex.com>"},
      {"alt text collapses", "<img alt=\"  two\n   words \">", "[two words]"},
      {"no or empty alt", "a<img src=x.png>b<img alt=\"\">c<img alt=\" \">d", "abcd"},
  });
}

// In "a < b <c" the first '<' is followed by a space and so is text, while "<c" opens a tag that
// never ends and is dropped. An unclosed quote works the same way: the attribute runs to the end
// of the input and takes its paragraph along. The meta rows hold UTF-8 bytes under another
// charset's name; if the name were obeyed, C3 A9 would turn into two characters.
TEST(HtmlText, BrokenMarkup) {
  check({
      {"unclosed tags", "<p>one<p>two<b>bold<i>both", "one\n\ntwoboldboth"},
      {"stray end tags", "</div></div>a</p></span>b</table>c", "abc"},
      {"end tags in the wrong order", "<b><i>x</b></i>y", "xy"},
      {"a block closing an inline", "<b>bold<div>block</div>after</b>", "bold\nblock\nafter"},
      {"no html, head or body", "just text", "just text"},
      {"a lone '<'", "a < b <c", "a < b"},
      {"unquoted attributes", "<a href=https://ex.com/x?a=1&b=2>q</a>", "q <https://ex.com/x?a=1&b=2>"},
      {"an unclosed comment swallows the rest", "a<!-- b", "a"},
      {"an unclosed attribute", "x<p title=\"oops>y", "x"},
      {"upper case names", "<P>one</P><UL><LI>two</UL>", "one\n\n* two"},
      {"a meta charset changes nothing", "<meta charset=\"iso-8859-1\"><p>caf\xC3\xA9</p>", "caf\u00e9"},
      {"a meta content type changes nothing",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">\xC3\xA9", "\u00e9"},
      {"nothing but markup", "<html><body></body></html>", ""},
      {"empty", "", ""},
      {"only white space", " \n\t ", ""},
      {"only a '<'", "<", "<"},
      {"only a comment", "<!-- nothing -->", ""},
  });
}

TEST(HtmlText, InvalidBytesNeverPass) {
  // U+FFFD as UTF-8. In the rows below each invalid byte gets one of its own, so the two bytes C0
  // AF give two and the three bytes ED A0 80 give three.
  const std::string fffd = "\xEF\xBF\xBD";
  // The NUL row passes its length, 12, because a string built from the bare literal would end at
  // the first NUL.
  check({
      {"a stray byte", "caf\xE9 ok", "caf" + fffd + " ok"},
      {"a cut sequence at the end", "end\xC3", "end" + fffd},
      {"the rest is not read as Latin-1", "\xFF then caf\xC3\xA9", fffd + " then caf\u00e9"},
      {"overlong and surrogate forms", "a\xC0\xAF" "b\xED\xA0\x80" "c",
       "a" + fffd + fffd + "b" + fffd + fffd + fffd + "c"},
      {"a UTF-16 byte-order mark", "\xFF\xFEx", fffd + fffd + "x"},
      {"a UTF-8 byte-order mark", "\xEF\xBB\xBFtext", "text"},
      {"NUL does not end the text", std::string("a\0b<p>c\0</p>", 12), "ab\n\nc"},
  });
  std::string noise;
  // 7919 is odd, so any 256 steps in a row produce each byte value once, and 4096 steps make
  // sixteen rounds. The sequence starts 13, 252, 235 and is the same in every run, so a failure
  // can be repeated.
  for (int i = 0; i < 4096; i++) noise += static_cast<char>((i * 7919 + 13) % 256);
  expect_well_formed(html_to_text(noise));
}

TEST(HtmlText, TextAndInputAreCutAtTheirLimits) {
  // U+20AC is three bytes; the limit is not a multiple of three.
  std::string text = html_to_text("<p>" + repeat("\u20ac", kHtmlTextMax) + "</p>");
  // Integer division rounds down to whole characters: a limit of 100 would give 33 characters, or
  // 99 bytes. A cut inside a character would leave invalid UTF-8.
  EXPECT_EQ(text.size(), kHtmlTextMax / 3 * 3);
  expect_well_formed(text);
  // Many short blocks: the walk stops near the limit.
  text = html_to_text(repeat("<div>word</div>", kHtmlTextMax / 4));
  // Each block adds five bytes, "word" and a line feed, and there is one for every four bytes of
  // the limit, so the full text would be a quarter too long. The margin of 8 leaves open where
  // within the last block the cut falls.
  EXPECT_GT(text.size(), kHtmlTextMax - 8);
  EXPECT_TRUE(text.starts_with("word\nword\n"));
  expect_well_formed(text);
  // What lies past the input limit is not read.
  EXPECT_EQ(html_to_text("<p>x</p>" + std::string(kHtmlInputMax, ' ') + "<p>tail</p>"), "x");
}

TEST(HtmlText, HostileNestingFinishes) {
  // Each case must end well within a second; the bound only catches the
  // search that grows with the square of the input.
  constexpr double kBound = 10.0;
  // Deep enough that work done once per open element for each new tag comes to billions of steps
  // and breaks the bound.
  constexpr std::size_t kDeep = 100000;
  std::string text;

  // The timing also fills text, so each check of text belongs to the call just before it.
  EXPECT_LT(seconds_for("before" + repeat("<div>", kDeep) + "deep" + repeat("</div>", kDeep) + "after", &text), kBound);
  // A hundred thousand opening divs ask for the same single line break as one, and so do the
  // closing ones.
  EXPECT_EQ(text, "before\ndeep\nafter");

  EXPECT_LT(seconds_for(repeat("<span>", kDeep) + "unclosed", &text), kBound);
  EXPECT_EQ(text, "unclosed");

  // Unclosed inline tags in every paragraph, as old mail has them: all of
  // the text is kept, far past 256 open elements.
  EXPECT_LT(seconds_for(repeat("<p><font>line", 2000) + "end", &text), kBound);
  // Each of the 2000 paragraphs gives "line" and two line feeds, 6 bytes. The last has no break
  // after it, hence minus 2, and "end" joins it, hence plus 3: 12001 in all.
  EXPECT_EQ(text.size(), 2000 * 6 - 2 + 3);
  EXPECT_TRUE(text.ends_with("line\n\nlineend"));

  // Here the cap on indentation also bounds the output. At two more spaces a level without end, a
  // hundred thousand levels would need some ten billion bytes of spaces.
  EXPECT_LT(seconds_for(repeat("<ul><li>x", kDeep), &text), kBound);
  expect_well_formed(text);
  EXPECT_TRUE(text.starts_with("* x\n  * x\n"));

  // Stray end tags under deep nesting: libxml2 searches every open element
  // for each, so the parse is stopped; what came first is kept.
  EXPECT_LT(seconds_for("first" + repeat("<b>", kDeep) + repeat("</i>", kDeep) + "last", &text), kBound);
  EXPECT_EQ(text, "first");

  // A tag with a hundred thousand attributes.
  std::string tag = "<p";
  // The names a0 to a99999 all differ, so a search for duplicates that compares each with those
  // before it would take about five billion comparisons.
  for (int i = 0; i < 100000; i++) tag += " a" + std::to_string(i);
  EXPECT_LT(seconds_for("x" + tag + " title=y>text</p>", &text), kBound);
  EXPECT_EQ(text, "x\n\ntext");
}

TEST(HtmlText, LibxmlPrintsNothingAndLeavesTheHandlersAsTheyWere) {
  int generic_calls = 0, structured_calls = 0;
  // The test installs handlers of its own, so it can tell whether a conversion reports to them and
  // whether they are still in place afterwards.
  xmlSetGenericErrorFunc(&generic_calls, count_generic);
  xmlSetStructuredErrorFunc(&structured_calls, count_structured);

  // What is still buffered goes to the real stderr now and is not counted as output of the
  // conversions.
  std::fflush(stderr);
  FILE *capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  // Keeps the real stderr open under another number, since the dup2 below closes descriptor 2
  // before it reuses it.
  int saved = dup(STDERR_FILENO);
  // Redirecting the descriptor, not just the stream, also catches anything written to descriptor 2
  // directly.
  dup2(fileno(capture), STDERR_FILENO);
  for (const char *bad : {"<p>\xFF\xFE</b></i><x y=1 y=2>&#0;&bogus;<!DOCTYPE x [<!ENTITY e \"v\">]>&e;",
                          "<?xml version=\"1.0\" encoding=\"bogus\"?><meta charset=bogus><p>x",
                          "<table><td><tr></table></td></tr></div></body></html></html>"})
    html_to_text(bad);
  // Flushed before the descriptor is switched back, or buffered output would escape to the real
  // stderr and the capture would look empty.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  // After dup2 both descriptors share one file offset, so whatever was written through stderr has
  // moved it away from zero.
  long printed = std::ftell(capture);
  std::fclose(capture);
  EXPECT_EQ(printed, 0);

  // Zero calls means that the conversions did not pass their errors to the caller's handlers
  // either.
  EXPECT_EQ(generic_calls, 0);
  EXPECT_EQ(structured_calls, 0);
  // EXPECT_EQ takes any type and so cannot choose an instance of the template; this variable
  // supplies the type that does.
  const xmlStructuredErrorFunc structured = count_structured;
  // Handler and context are checked as pairs, because a handler put back with a different context
  // would count into the wrong place.
  EXPECT_EQ(xmlGenericError, count_generic);
  EXPECT_EQ(xmlGenericErrorContext, &generic_calls);
  EXPECT_EQ(xmlStructuredError, structured);
  EXPECT_EQ(xmlStructuredErrorContext, &structured_calls);
  // The contexts point to local variables of this test, so libxml2 must let go of them before it
  // returns.
  xmlSetGenericErrorFunc(nullptr, nullptr);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
}

TEST(HtmlText, ThreadsConvertSideBySide) {
  const std::string html = "<ul><li>" + repeat("<p>caf&eacute; <b>x</b></p>", 200) + "</ul>";
  // Converted once before any thread starts, so the threads are measured against a result made
  // without company.
  const std::string expected = html_to_text(html);
  // Sized before the threads start and not changed after, so the references they hold stay valid.
  // Each thread writes only its own element.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  // The lambda captures r by reference, which binds it to the element of results and not to
  // something that ends with the loop step.
  for (auto &r : results)
    threads.emplace_back([&] {
      // Each round overwrites the one before, so the result compared at the end is that of the
      // twentieth.
      for (int i = 0; i < 20; i++) r = html_to_text(html);
    });
  // All threads must have ended before their results are read.
  for (auto &t : threads) t.join();
  for (const auto &r : results) EXPECT_EQ(r, expected);
}
