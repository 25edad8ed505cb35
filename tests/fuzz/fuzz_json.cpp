// Fuzz target: every JSON text the library reads: the connection
// configuration, the search filter, the checkpoint, the restore
// checkpoint, a manifest line, and a manifest as verification, the
// statistics and a restore's source read it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <ej.h>

#include "core/config.h"
#include "export/checkpoint.h"
#include "export/manifest.h"
#include "query/search.h"
#include "restore/source.h"
#include "restore/state.h"

using namespace ej;

namespace {

// One directory for every run, made on first use.
const std::string &work_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/ej-fuzz-json-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);

  core::EjCfg cfg;
  core::cfg_defaults(&cfg);
  core::cfg_from_json(&cfg, text.c_str());

  query::EjFilter f;
  query::filter_from_json(text.c_str(), &f);

  exporter::Checkpoint cp;
  if (exporter::checkpoint_parse(text, &cp)) exporter::checkpoint_text(cp, 1, 1);

  restore::RestoreState rs;
  if (restore::state_parse(text, &rs)) restore::state_text(rs);
  exporter::ManifestLine line = exporter::parse_manifest_line(text);
  if (line.kind == exporter::ManifestLine::kFlagsUpdate)
    exporter::flags_update_line(line.folder, line.uid, line.flags, line.at, line.file);

  const std::string &dir = work_dir();
  std::string path = dir + "/manifest.jsonl";
  if (std::FILE *out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  ej_verify_dir(dir.c_str());
  ej_verify_report_json();
  ej_archive_stats_json(dir.c_str());
  restore::ArchiveSource src;
  src.open(dir);
  return 0;
}
