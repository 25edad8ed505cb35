// HTML to text: the input made safe for libxml2 (valid UTF-8, no NUL, a
// bound on its size and on the attributes of a tag), the parse, silenced
// and bounded in its work, and the walk that lays the tree out in lines.
#include "mime/html.h"
#include "mime/module.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/text.h"
#include "mime/charset.h"

namespace ej::mime {

namespace {

// No tag in real mail has this many attributes; libxml2 compares each new
// attribute of a tag with all the earlier ones, so a hostile tag with a
// hundred thousand of them would take it minutes.
constexpr std::size_t kMaxAttributes = 256;

// Without XML_PARSE_HUGE libxml2 stops reading at 256 open elements and
// drops the rest of the document, which mail with unclosed <font> tags
// reaches; with it there is no limit, but each end tag that matches no
// open element makes libxml2 search all of them, and hostile mail can nest
// a hundred thousand deep and then send as many stray end tags. So the
// parse is charged the open elements at every such end tag (one for every
// other error) and stopped, keeping what it has read, past this budget:
// about a fifth of a second.
constexpr std::uint64_t kParseWorkBudget = 100'000'000;

constexpr std::size_t kMaxIndentLevels = 8;
constexpr std::string_view kRule = "--------------------";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool html_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The largest cut of s at most max bytes long that ends on a character
// boundary.
std::size_t utf8_cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  while (n > 0 && is_continuation(static_cast<unsigned char>(s[n]))) n--;
  return n;
}

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ci(s.substr(0, prefix.size()), prefix);
}

// Where the next "</name" (any case) starts in s at or after from, or the
// end of s.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 2))
    if (starts_with_ci(s.substr(i + 2), name)) return i;
  return s.size();
}

// Copies the start tag at s[i] ('<' and a letter) up to its '>' or the end
// of s into out, without the attributes past kMaxAttributes; returns where
// it stopped and sets name. Attributes are read as the HTML tokenizer reads
// them: a name, then optionally '=' and a quoted or unquoted value.
std::size_t copy_start_tag(std::string_view s, std::size_t i, std::string &out, std::string_view &name) {
  const std::size_t n = s.size();
  auto stops_name = [&](std::size_t k) {
    auto c = static_cast<unsigned char>(s[k]);
    return html_space(c) || c == '/' || c == '>';
  };
  std::size_t j = i + 1;
  while (j < n && !stops_name(j)) j++;
  name = s.substr(i + 1, j - i - 1);
  out.append(s.substr(i, j - i));
  std::size_t count = 0;
  while (j < n) {
    std::size_t from = j;
    while (j < n && (html_space(static_cast<unsigned char>(s[j])) || s[j] == '/')) j++;
    if (j >= n || s[j] == '>') {
      out.append(s.substr(from, j - from));
      break;
    }
    std::size_t k = j + 1;  // a '=' that starts an attribute is part of its name
    while (k < n && !stops_name(k) && s[k] != '=') k++;
    std::size_t v = k;
    while (v < n && html_space(static_cast<unsigned char>(s[v]))) v++;
    if (v < n && s[v] == '=') {
      v++;
      while (v < n && html_space(static_cast<unsigned char>(s[v]))) v++;
      if (v < n && (s[v] == '"' || s[v] == '\'')) {
        std::size_t close = s.find(s[v], v + 1);
        v = close == std::string_view::npos ? n : close + 1;
      } else {
        while (v < n && !html_space(static_cast<unsigned char>(s[v])) && s[v] != '>') v++;
      }
      k = v;
    }
    if (++count <= kMaxAttributes) out.append(s.substr(from, k - from));
    j = k;
  }
  return j;
}

// What libxml2 is given: at most kHtmlInputMax bytes, valid UTF-8 (libxml2
// would otherwise read the rest of the document as Latin-1), no byte-order
// mark and no NUL (at which libxml2 stops), form feeds as spaces (which it
// drops), tags with at most kMaxAttributes attributes, and no "<![if ...]>"
// or "<![endif]>" marks from Outlook, which browsers skip as bogus
// comments and libxml2 would show. Comments and the raw text of script and
// style are copied as they are. A document without a body gets one.
std::string prepare(std::string_view html) {
  html = html.substr(0, utf8_cut(html, kHtmlInputMax));
  if (html.starts_with(kBom)) html.remove_prefix(kBom.size());
  std::string s = valid_utf8(html);
  std::erase(s, '\0');
  std::replace(s.begin(), s.end(), '\f', ' ');

  std::string out;
  out.reserve(s.size());
  const std::string_view in = s;
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t lt = in.find('<', i);
    if (lt == std::string_view::npos) lt = n;
    out.append(in.substr(i, lt - i));
    i = lt;
    if (i >= n) break;
    std::string_view rest = in.substr(i);
    if (rest.starts_with("<!--")) {
      std::size_t close = in.find("-->", i + 4);
      std::size_t end = close == std::string_view::npos ? n : close + 3;
      out.append(in.substr(i, end - i));
      i = end;
    } else if (rest.starts_with("<![")) {
      std::size_t close = in.find('>', i);
      i = close == std::string_view::npos ? n : close + 1;
    } else if (rest.size() > 1 && ascii_alpha(static_cast<unsigned char>(rest[1]))) {
      std::string_view name;
      i = copy_start_tag(in, i, out, name);
      if (i < n && (equals_ci(name, "script") || equals_ci(name, "style"))) {
        std::size_t end = find_end_tag(in, i, name);
        out.append(in.substr(i, end - i));
        i = end;
      }
    } else {
      out += '<';
      i++;
    }
  }
  // Text before any element would get a paragraph of its own from libxml2,
  // which browsers do not give it; in an open body it gets none.
  if (!ej::core::contains_ci(out.c_str(), "<body")) out.insert(0, "<body>");
  return out;
}

// For the length of one parse this thread's libxml2 error handlers (kept
// per thread) are replaced: nothing is ever printed, a host's own handlers
// see nothing of ours, and the errors charge the parse its work.
class ParseWatch {
 public:
  ParseWatch()
      : generic_(xmlGenericError),
        generic_ctx_(xmlGenericErrorContext),
        structured_(xmlStructuredError),
        structured_ctx_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, ignore);
    xmlSetStructuredErrorFunc(&work_, charge);
  }
  ~ParseWatch() {
    xmlSetGenericErrorFunc(generic_ctx_, generic_);
    xmlSetStructuredErrorFunc(structured_ctx_, structured_);
  }
  ParseWatch(const ParseWatch &) = delete;
  ParseWatch &operator=(const ParseWatch &) = delete;

 private:
  static void ignore(void *, const char *, ...) {}
  // The error is const from libxml2 2.12 on.
  template <typename Error>
  static void charge(void *work, Error error) {
    if (!error || (error->domain != XML_FROM_HTML && error->domain != XML_FROM_PARSER) || !error->ctxt) return;
    auto *ctxt = static_cast<xmlParserCtxt *>(error->ctxt);
    auto &total = *static_cast<std::uint64_t *>(work);
    const bool searched = error->code == XML_ERR_TAG_NAME_MISMATCH && ctxt->nameNr > 0;
    total += searched ? static_cast<std::uint64_t>(ctxt->nameNr) : 1;
    if (total > kParseWorkBudget) xmlStopParser(ctxt);
  }

  std::uint64_t work_ = 0;
  xmlGenericErrorFunc generic_;
  void *generic_ctx_;
  xmlStructuredErrorFunc structured_;
  void *structured_ctx_;
};

struct DocFree {
  void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

Doc parse(const std::string &html) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  if (html.empty()) return nullptr;
  ParseWatch watch;
  // XML_PARSE_HUGE is the bit of HTML_PARSE_HUGE, which libxml2 2.9 does
  // not name.
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                      HTML_PARSE_NODEFDTD | HTML_PARSE_IGNORE_ENC | XML_PARSE_HUGE;
  return Doc(htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options));
}

// What an element does to the layout.
enum class Kind : unsigned char {
  kInline,     // nothing: its content flows on
  kHidden,     // nothing of it is shown
  kBlock,      // on its own lines
  kParagraph,  // on its own lines, a blank line around it
  kList,       // ul, ol: a paragraph at the top level, a block inside a list
  kItem,       // li
  kPre,        // a paragraph that keeps its white space
  kCell,       // td, th
  kBreak,      // br
  kRule,       // hr
  kLink,       // a
  kImage,      // img
};

struct ElementKind {
  std::string_view name;
  Kind kind;
};

// Sorted by name; libxml2 gives element names in lower case.
constexpr ElementKind kElements[] = {
    {"a", Kind::kLink},           {"address", Kind::kBlock},      {"article", Kind::kBlock},
    {"aside", Kind::kBlock},      {"blockquote", Kind::kParagraph}, {"body", Kind::kBlock},
    {"br", Kind::kBreak},         {"caption", Kind::kBlock},      {"center", Kind::kBlock},
    {"dd", Kind::kBlock},         {"details", Kind::kBlock},      {"dialog", Kind::kBlock},
    {"dir", Kind::kList},         {"div", Kind::kBlock},          {"dl", Kind::kParagraph},
    {"dt", Kind::kBlock},         {"fieldset", Kind::kBlock},     {"figcaption", Kind::kBlock},
    {"figure", Kind::kParagraph}, {"footer", Kind::kBlock},       {"form", Kind::kBlock},
    {"h1", Kind::kParagraph},     {"h2", Kind::kParagraph},       {"h3", Kind::kParagraph},
    {"h4", Kind::kParagraph},     {"h5", Kind::kParagraph},       {"h6", Kind::kParagraph},
    {"head", Kind::kHidden},      {"header", Kind::kBlock},       {"hgroup", Kind::kBlock},
    {"hr", Kind::kRule},          {"html", Kind::kBlock},         {"iframe", Kind::kHidden},
    {"img", Kind::kImage},        {"legend", Kind::kBlock},       {"li", Kind::kItem},
    {"listing", Kind::kPre},      {"main", Kind::kBlock},         {"menu", Kind::kList},
    {"nav", Kind::kBlock},        {"noscript", Kind::kHidden},    {"ol", Kind::kList},
    {"p", Kind::kParagraph},      {"plaintext", Kind::kPre},      {"pre", Kind::kPre},
    {"script", Kind::kHidden},    {"section", Kind::kBlock},      {"style", Kind::kHidden},
    {"summary", Kind::kBlock},    {"table", Kind::kBlock},        {"tbody", Kind::kBlock},
    {"td", Kind::kCell},          {"template", Kind::kHidden},    {"tfoot", Kind::kBlock},
    {"th", Kind::kCell},          {"thead", Kind::kBlock},        {"title", Kind::kHidden},
    {"tr", Kind::kBlock},         {"ul", Kind::kList},            {"xmp", Kind::kPre},
};

static_assert(std::is_sorted(std::begin(kElements), std::end(kElements),
                             [](const ElementKind &a, const ElementKind &b) { return a.name < b.name; }));

Kind kind_of(const xmlNode *n) {
  std::string_view name = reinterpret_cast<const char *>(n->name);
  auto it = std::lower_bound(std::begin(kElements), std::end(kElements), name,
                             [](const ElementKind &e, std::string_view key) { return e.name < key; });
  return it != std::end(kElements) && it->name == name ? it->kind : Kind::kInline;
}

const xmlAttr *find_attribute(const xmlNode *n, const char *name) {
  for (const xmlAttr *a = n->properties; a; a = a->next)
    if (std::strcmp(reinterpret_cast<const char *>(a->name), name) == 0) return a;
  return nullptr;
}

std::string attribute(const xmlNode *n, const char *name) {
  std::string value;
  if (const xmlAttr *a = find_attribute(n, name)) {
    for (const xmlNode *c = a->children; c; c = c->next)
      if (c->content) value += reinterpret_cast<const char *>(c->content);
  }
  return value;
}

// The hidden attribute, or "display: none" in the style attribute: what
// newsletters hide (the preview line, alternatives for other clients).
bool hidden(const xmlNode *n) {
  if (find_attribute(n, "hidden")) return true;
  if (!find_attribute(n, "style")) return false;
  std::string style;
  for (char c : attribute(n, "style")) {
    auto b = static_cast<unsigned char>(c);
    if (!html_space(b)) style += static_cast<char>(std::tolower(b));
  }
  for (std::size_t at = style.find("display:none"); at != std::string::npos; at = style.find("display:none", at + 1))
    if (at == 0 || style[at - 1] == ';' || style[at - 1] == '{') return true;
  return false;
}

// The characters windows-1252 has at 0x80..0x9F, as UTF-8; empty where it
// has none.
constexpr std::string_view kCp1252High[32] = {
    "\u20AC", "",       "\u201A", "\u0192", "\u201E", "\u2026", "\u2020", "\u2021",
    "\u02C6", "\u2030", "\u0160", "\u2039", "\u0152", "",       "\u017D", "",
    "",       "\u2018", "\u2019", "\u201C", "\u201D", "\u2022", "\u2013", "\u2014",
    "\u02DC", "\u2122", "\u0161", "\u203A", "\u0153", "",       "\u017E", "\u0178",
};

// Characters with no width that only clutter a text: the soft hyphen, the
// zero-width space and the byte-order mark that newsletters pad with.
constexpr std::string_view kInvisible[] = {"\u00AD", "\u200B", "\uFEFF"};

// The length of the invisible character s starts with, or 0.
std::size_t invisible_at(std::string_view s) {
  for (std::string_view invisible : kInvisible)
    if (s.starts_with(invisible)) return invisible.size();
  return 0;
}

// The text being laid out. Line breaks and the space between words are
// held back until the next visible text, so that the space at the end of a
// line and the breaks at the end of the document never appear, and
// neighbouring blocks ask for their breaks only once.
class Layout {
 public:
  // Text content; white space collapses unless pre.
  void text(std::string_view s, bool pre) {
    std::size_t run = 0;  // start of the bytes shown as they are
    for (std::size_t i = 0; i < s.size();) {
      auto c = static_cast<unsigned char>(s[i]);
      auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      std::size_t len = 1;
      std::string_view instead;
      if (pre && (c == ' ' || c == '\t')) {
        i++;
        continue;
      }
      if (c == 0xC2 && next >= 0x80 && next <= 0xA0) {
        len = 2;
        instead = next == 0xA0 ? std::string_view(" ") : kCp1252High[next - 0x80];
      } else if (c >= 0x80) {
        len = invisible_at(s.substr(i));
        if (len == 0) {
          i++;
          continue;
        }
      } else if (c >= 0x20 && c != 0x7F && !html_space(c)) {
        i++;
        continue;
      }
      if (i > run) put(s.substr(run, i - run));
      if (pre && (c == '\n' || c == '\r')) {
        if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') len = 2;
        hard_newline();
      } else if (html_space(c)) {
        pending_space_ = true;
      } else if (!instead.empty()) {
        put(instead);
      }
      i += len;
      run = i;
    }
    if (s.size() > run) put(s.substr(run));
  }

  // Shown as it is (alt text, a rule), as one word.
  void word(std::string_view s) {
    if (!s.empty()) put(s);
  }
  // A word after the last text (a link's address): before the breaks that
  // the elements closed since then asked for.
  void trailing_word(std::string_view s) {
    int lines = pending_lines_;
    pending_lines_ = 0;
    pending_space_ = true;
    put(s);
    pending_lines_ = lines;
  }
  void space() { pending_space_ = true; }

  // A block boundary: what follows starts on a new line (lines 1) or after
  // a blank line (lines 2).
  void block(int lines) {
    if (!fresh_cell_) pending_lines_ = std::max(pending_lines_, lines);
  }

  void line_break() {
    flush_lines();
    if (out_.empty()) return;
    strip_line_end();
    if (!out_.ends_with("\n\n")) out_ += '\n';
    at_line_start_ = true;
    pending_space_ = false;
    pending_cells_ = 0;
  }

  // A table cell: separated from what its row already shows (a table at
  // the start of a cell is not). The blocks that start and end its content
  // (a <p> in every cell, as Word writes them) do not break the row.
  void cell_starts() {
    if (!fresh_cell_ && pending_lines_ == 0 && !at_line_start_) pending_cells_++;
    fresh_cell_ = true;
  }
  void cell_ends() {
    if (!fresh_cell_) pending_lines_ = 0;
    fresh_cell_ = false;
  }

  void list_starts() { list_depth_++; }
  void list_ends() { list_depth_ = list_depth_ > 0 ? list_depth_ - 1 : 0; }
  std::size_t list_depth() const { return list_depth_; }
  void item_starts() { bullet_ = true; }
  void item_ends() { bullet_ = false; }

  std::size_t size() const { return out_.size(); }
  std::string_view since(std::size_t at) const { return std::string_view(out_).substr(std::min(at, out_.size())); }

  std::string finish() {
    std::string s = valid_utf8(out_);
    s.resize(utf8_cut(s, kHtmlTextMax));
    std::size_t end = s.find_last_not_of(" \t\n");
    if (end == std::string::npos) return {};
    std::size_t begin = s.find_first_not_of(" \t\n");
    return s.substr(begin, end + 1 - begin);
  }

 private:
  void put(std::string_view s) {
    flush_lines();
    if (at_line_start_) {
      std::size_t depth = std::min(list_depth_, kMaxIndentLevels);
      if (bullet_) {
        out_.append(2 * (depth > 0 ? depth - 1 : 0), ' ');
        out_ += "* ";
        bullet_ = false;
      } else {
        out_.append(2 * depth, ' ');
      }
      at_line_start_ = false;
    } else if (pending_cells_ > 0) {
      out_.append(pending_cells_, '\t');
    } else if (pending_space_ && out_.back() != ' ' && out_.back() != '\t') {
      out_ += ' ';
    }
    pending_space_ = false;
    pending_cells_ = 0;
    fresh_cell_ = false;
    out_ += s;
  }

  // A line end inside pre: kept as it is, but still never a second blank
  // line.
  void hard_newline() {
    flush_lines();
    if (!out_.empty() && !out_.ends_with("\n\n")) out_ += '\n';
    at_line_start_ = true;
    pending_space_ = false;
    pending_cells_ = 0;
  }

  void flush_lines() {
    if (pending_lines_ == 0) return;
    int lines = pending_lines_;
    pending_lines_ = 0;
    pending_space_ = false;
    pending_cells_ = 0;
    if (out_.empty()) return;
    strip_line_end();
    int have = out_.ends_with("\n\n") ? 2 : out_.ends_with('\n') ? 1 : 0;
    if (lines > have) out_.append(static_cast<std::size_t>(lines - have), '\n');
    at_line_start_ = true;
  }

  void strip_line_end() {
    std::size_t end = out_.find_last_not_of(" \t");
    out_.resize(end == std::string::npos ? 0 : end + 1);
  }

  std::string out_;
  int pending_lines_ = 0;
  bool pending_space_ = false;
  std::size_t pending_cells_ = 0;
  bool fresh_cell_ = false;  // nothing shown since a cell started
  bool at_line_start_ = true;
  std::size_t list_depth_ = 0;
  bool bullet_ = false;
};

// Compared without the scheme and a final '/': whether a link's text
// already says where it goes.
std::string_view address_core(std::string_view s) {
  for (std::string_view scheme : {"mailto:", "http://", "https://"})
    if (starts_with_ci(s, scheme)) {
      s.remove_prefix(scheme.size());
      break;
    }
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The address of a link as it is shown after its text, or "" when it is
// not shown: only http, https and mailto addresses, cleaned as browsers
// clean them (spaces and controls at the ends dropped, tabs and line
// breaks inside removed), and only when the text does not say it already.
std::string shown_address(const xmlNode *a, std::string_view text) {
  std::string href;
  for (char c : attribute(a, "href"))
    if (c != '\t' && c != '\n' && c != '\r') href += c;
  auto control_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!href.empty() && control_or_space(href.back())) href.pop_back();
  std::size_t lead = 0;
  while (lead < href.size() && control_or_space(href[lead])) lead++;
  href.erase(0, lead);
  if (std::any_of(href.begin(), href.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return {};
  if (!starts_with_ci(href, "http://") && !starts_with_ci(href, "https://") && !starts_with_ci(href, "mailto:"))
    return {};
  std::string_view core = address_core(href);
  if (core.empty() || core == address_core(text)) return {};
  return href;
}

std::string_view trimmed(std::string_view s) {
  std::size_t end = s.find_last_not_of(" \t\n");
  if (end == std::string_view::npos) return {};
  std::size_t begin = s.find_first_not_of(" \t\n");
  return s.substr(begin, end + 1 - begin);
}

// An attribute's text as one line: white space collapsed, the same
// characters dropped or replaced as in content.
std::string inline_text(std::string_view s) {
  Layout line;
  line.text(s, false);
  return line.finish();
}

struct Open {
  const xmlNode *node;
  Kind kind;
  std::size_t start;  // where its text starts in the layout
};

std::string lay_out(const xmlDoc *doc) {
  Layout out;
  std::vector<Open> open;
  int pre_depth = 0;
  const xmlNode *n = doc->children;
  for (;;) {
    if (n == nullptr) {
      if (open.empty()) break;
      Open o = open.back();
      open.pop_back();
      switch (o.kind) {
        case Kind::kBlock:
          out.block(1);
          break;
        case Kind::kParagraph:
          out.block(2);
          break;
        case Kind::kPre:
          pre_depth--;
          out.block(2);
          break;
        case Kind::kList:
          out.list_ends();
          out.block(out.list_depth() == 0 ? 2 : 1);
          break;
        case Kind::kItem:
          out.item_ends();
          out.block(1);
          break;
        case Kind::kCell:
          out.cell_ends();
          break;
        case Kind::kLink: {
          std::string_view text = trimmed(out.since(o.start));
          if (!text.empty()) {
            std::string address = shown_address(o.node, text);
            if (!address.empty()) out.trailing_word("<" + address + ">");
          }
          break;
        }
        default:
          break;
      }
      n = o.node->next;
      continue;
    }
    if (out.size() > kHtmlTextMax) break;
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content) out.text(reinterpret_cast<const char *>(n->content), pre_depth > 0);
      n = n->next;
      continue;
    }
    if (n->type != XML_ELEMENT_NODE) {  // comments, processing instructions, the doctype
      n = n->next;
      continue;
    }
    Kind kind = kind_of(n);
    if (kind == Kind::kHidden || hidden(n)) {
      n = n->next;
      continue;
    }
    switch (kind) {
      case Kind::kBlock:
        out.block(1);
        break;
      case Kind::kParagraph:
        out.block(2);
        break;
      case Kind::kPre:
        out.block(2);
        pre_depth++;
        break;
      case Kind::kList:
        out.block(out.list_depth() == 0 ? 2 : 1);
        out.list_starts();
        break;
      case Kind::kItem:
        out.block(1);
        out.item_starts();
        break;
      case Kind::kCell:
        out.cell_starts();
        break;
      case Kind::kBreak:
        out.line_break();
        break;
      case Kind::kRule:
        out.block(1);
        out.word(kRule);
        out.block(1);
        break;
      case Kind::kImage: {
        std::string alt = inline_text(attribute(n, "alt"));
        if (!alt.empty()) out.word("[" + alt + "]");
        break;
      }
      default:
        break;
    }
    open.push_back({n, kind, out.size()});
    n = n->children;
  }
  return out.finish();
}

// The text of a document libxml2 gave no tree for: the tags cut out.
std::string without_tags(std::string_view html) {
  Layout out;
  for (std::size_t i = 0; i < html.size();) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) lt = html.size();
    out.text(html.substr(i, lt - i), false);
    out.space();
    std::size_t gt = html.find('>', lt);
    i = gt == std::string_view::npos ? html.size() : gt + 1;
  }
  return out.finish();
}

}  // namespace

std::string libxml_html_to_text(std::string_view html) {
  std::string prepared = prepare(html);
  Doc doc = parse(prepared);
  if (!doc || !xmlDocGetRootElement(doc.get())) return without_tags(prepared);
  return lay_out(doc.get());
}

}  // namespace ej::mime
