// HTML mail reduced to readable text: libxml2's forgiving HTML parser builds
// the tree, and one walk without recursion lays its text out in lines as a
// browser shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ej::mime {

// The most text html_to_text gives (1 MiB), and the most HTML it reads
// (8 MiB, which bounds the tree libxml2 builds; markup past it is dropped).
inline constexpr std::size_t kHtmlTextMax = std::size_t{1} << 20;
inline constexpr std::size_t kHtmlInputMax = std::size_t{8} << 20;

// The text of the HTML document html, which the caller has converted to
// UTF-8 (a <meta charset> in it changes nothing; invalid bytes become
// U+FFFD). The layout:
// - head, title, style, script, noscript, template, iframe, comments,
//   Outlook's "<![if ...]>" marks, and elements with the hidden attribute
//   or an inline "display: none" show nothing;
// - white space collapses to one space and is dropped at line starts and
//   ends, except inside pre, where it is kept;
// - blocks (div, tr, li, ...) stand on their own lines, paragraphs,
//   headings, pre, blockquote and top-level lists have a blank line around
//   them, never more than one blank line follows another, <br> breaks the
//   line, and hr is a line of dashes;
// - a list item is a line starting "* ", indented two spaces per level of
//   nesting (up to eight), its further lines aligned under its text;
// - the cells of a table row are separated by a tab;
// - a link shows its text, followed by " <url>" when it is an http, https
//   or mailto link whose text does not already say the address; an image
//   shows its alt text as "[alt]", or nothing;
// - every character reference and named entity libxml2 knows is decoded,
//   a no-break space is a plain space, the C1 controls that references
//   such as &#150; give are read as windows-1252 (as browsers do), soft
//   hyphens and zero-width spaces are dropped, and no control character
//   other than LF and tab remains.
// The result is valid UTF-8 with LF line ends, without white space at
// either end, cut to kHtmlTextMax on a character boundary. A document
// libxml2 makes nothing of gives its text with the tags removed; hostile
// markup that would keep libxml2 busy too long (stray end tags under deep
// nesting) is read only up to where it became so.
std::string html_to_text(std::string_view html);

}  // namespace ej::mime
