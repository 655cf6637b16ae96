// The exports: every client as csv or json, downloaded as a file.

#include <sstream>
#include <string>

#include "club-web/Routes.h"
#include "desk/Export.h"

namespace clubweb {

// Registers one GET route per table row, so the csv and json downloads share one handler and
// differ only in path, filename, format and content type.
void add_export_routes(Router& router) {
  struct Export {
    const char* path;
    const char* filename;
    club::ExportFormat format;
    const char* type;
  };
  for (const Export& e :
       {Export{"/export.csv", "clients.csv", club::ExportFormat::kCsv, "text/csv; charset=utf-8"},
        Export{"/export.json", "clients.json", club::ExportFormat::kJson, "application/json"}}) {
    // The row is copied into the handler, since the braced list and its rows are gone once the
    // loop ends.
    router.add({Method::kGet, e.path, Guard::kLoginData, Access::kRead, [e](Context& c) {
                  std::ostringstream out;
                  c.read([&](const club::Desk& desk) {
                    // The whole export is written to memory inside the read; the response is
                    // filled after it.
                    club::write_export(desk.clients(), e.format, out);
                  });
                  c.res.set_header("Content-Disposition",
                                   std::string("attachment; filename=\"") + e.filename + "\"");
                  c.res.set_content(out.str(), e.type);
                }});
  }
}

}  // namespace clubweb
