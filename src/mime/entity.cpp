// Reading a message's structure with GMime. The message is handed to GMime
// as a memory stream over the caller's bytes (no copy), with parsing that
// forgives what mail clients write; GMime's tree is then turned into
// Entity records whose content views point back into those bytes. A
// Content-Type that is missing or not "type/subtype" counts as text/plain,
// as mail readers take it.
#include "mime/entity.h"
#include "mime/module.h"

#include <gmime/gmime.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

#include "mime/charset.h"
#include "mime/header_text.h"
#include "mime/params.h"

namespace ej::mime {

namespace {

GMimeParserOptions *parser_options() {
  static GMimeParserOptions *options = [] {
    g_mime_init();
    GMimeParserOptions *o = g_mime_parser_options_new();
    g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_allow_addresses_without_domain(o, TRUE);
    return o;
  }();
  return options;
}

std::string lower_trimmed(const char *s) {
  std::string out;
  if (!s) return out;
  for (const char *p = s; *p; p++) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
  std::size_t b = out.find_first_not_of(" \t\r\n");
  std::size_t e = out.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || std::strchr("()<>@,;:\\\"/[]?=", c)) return false;
  }
  return true;
}

// Whether the Content-Type field value names a valid "type/subtype".
bool valid_content_type(const char *value) {
  std::string v = lower_trimmed(value);
  std::size_t semi = v.find(';');
  std::string media = lower_trimmed(v.substr(0, semi).c_str());
  std::size_t slash = media.find('/');
  if (slash == std::string::npos) return false;
  return is_token(lower_trimmed(media.substr(0, slash).c_str())) && is_token(lower_trimmed(media.substr(slash + 1).c_str()));
}

// The unfolded value of the first field called name, as written.
std::string raw_field(GMimeObject *obj, const char *name) {
  GMimeHeaderList *list = g_mime_object_get_header_list(obj);
  GMimeHeader *h = list ? g_mime_header_list_get_header(list, name) : nullptr;
  const char *raw = h ? g_mime_header_get_raw_value(h) : nullptr;
  return raw ? unfold(raw) : std::string();
}

std::string utf8_or_empty(const char *s) { return s ? valid_utf8(s) : std::string(); }

// The bytes GMime's content stream covers, as a view into the message the
// parser was given (its streams are windows on that one memory stream).
std::string_view stream_view(GMimeStream *s, std::string_view msg) {
  if (!s) return {};
  gint64 start = s->bound_start, end = s->bound_end;
  auto size = static_cast<gint64>(msg.size());
  if (start < 0) start = 0;
  if (end < 0 || end > size) end = size;
  if (start > end) return {};
  return msg.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

Entity from_gmime(GMimeObject *obj, std::string_view msg, int depth) {
  Entity e;
  const char *ct_value = g_mime_object_get_header(obj, "Content-Type");
  e.content_type = raw_field(obj, "Content-Type");
  std::size_t b = e.content_type.find_first_not_of(" \t");
  e.content_type = b == std::string::npos ? "" : valid_utf8(e.content_type.substr(b));
  while (!e.content_type.empty() && (e.content_type.back() == ' ' || e.content_type.back() == '\t' ||
                                     e.content_type.back() == '\r' || e.content_type.back() == '\n'))
    e.content_type.pop_back();
  GMimeContentType *ct = g_mime_object_get_content_type(obj);
  if (ct && (!ct_value || valid_content_type(ct_value))) {
    e.type = lower_trimmed(g_mime_content_type_get_media_type(ct));
    e.subtype = lower_trimmed(g_mime_content_type_get_media_subtype(ct));
    if (e.type.empty() || e.subtype.empty()) e.type = "text", e.subtype = "plain";
  }
  if (ct) e.charset = utf8_or_empty(g_mime_content_type_get_parameter(ct, "charset"));
  e.cte = lower_trimmed(g_mime_object_get_header(obj, "Content-Transfer-Encoding"));
  e.attachment = lower_trimmed(g_mime_object_get_disposition(obj)) == "attachment";
  // The name is read from the fields as written: their parameters are
  // decoded here (continuations in any order, charsets, encoded words).
  std::optional<std::string> name = field_param(raw_field(obj, "Content-Disposition"), "filename");
  if (!name || name->empty()) name = field_param(raw_field(obj, "Content-Type"), "name");
  if (name) e.filename = *name;

  if (GMIME_IS_MULTIPART(obj) && e.multipart()) {
    if (depth >= kMaxDepth) return e;
    GMimeMultipart *mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; i++) e.parts.push_back(from_gmime(g_mime_multipart_get_part(mp, i), msg, depth + 1));
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    if (inner) {
      // The forwarded message as written: GMime writes back the headers
      // and content streams it read.
      GMimeStream *out = g_mime_stream_mem_new();
      g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out);
      GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
      if (bytes) e.content.assign(reinterpret_cast<const char *>(bytes->data), bytes->len);
      g_object_unref(out);
      GMimeObject *body = g_mime_message_get_mime_part(inner);
      if (body && depth < kMaxDepth) {
        Entity m = from_gmime(body, msg, depth + 1);
        e.parts.push_back(std::move(m));
      }
    }
  } else if (GMIME_IS_PART(obj)) {
    GMimeDataWrapper *w = g_mime_part_get_content(GMIME_PART(obj));
    if (w) e.content_view = stream_view(g_mime_data_wrapper_get_stream(w), msg);
  } else if (GMIME_IS_MULTIPART(obj)) {
    // A multipart GMime opened whose type was not valid: its text is what
    // its parts hold, read as they are.
    GMimeMultipart *mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n && depth < kMaxDepth; i++) {
      Entity sub = from_gmime(g_mime_multipart_get_part(mp, i), msg, depth + 1);
      e.parts.push_back(std::move(sub));
    }
    e.type = "multipart", e.subtype = "mixed";
  }
  return e;
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

}  // namespace

Entity gmime_read_message(std::string_view msg) {
  GMimeParserOptions *options = parser_options();
  // GByteArray over the caller's bytes; the stream does not own it, and it
  // is released without freeing them.
  GByteArray *array = g_byte_array_new_take(reinterpret_cast<guint8 *>(const_cast<char *>(msg.data())),
                                            static_cast<gsize>(msg.size()));
  Entity top;
  {
    std::unique_ptr<GMimeStream, GObjectUnref> stream(g_mime_stream_mem_new_with_byte_array(array));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    std::unique_ptr<GMimeParser, GObjectUnref> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    std::unique_ptr<GMimeMessage, GObjectUnref> message(g_mime_parser_construct_message(parser.get(), options));
    GMimeObject *body = message ? g_mime_message_get_mime_part(message.get()) : nullptr;
    if (body) {
      top = from_gmime(body, msg, 0);
    } else {
      top.content_view = msg;
    }
  }
  g_byte_array_free(array, FALSE);
  return top;
}

}  // namespace ej::mime
