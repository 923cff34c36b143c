#ifndef QUOR_TOOLS_SERVE_PAGE_H_
#define QUOR_TOOLS_SERVE_PAGE_H_

// The dashboard's files, built into the binary: one page, its script, its style sheet
// and its icon. They live in tools/serve/assets; cmake/QuorEmbedFiles.cmake writes them into a
// generated source whenever one of them changes. The script draws everything from the JSON API and
// writes every text through textContent, so that no serial number, name or error text can become
// markup.

namespace quor_tool {

extern const char* const kDashboardHtml;
extern const char* const kDashboardJs;
extern const char* const kDashboardCss;
extern const char* const kDashboardIcon;

}  // namespace quor_tool

#endif  // QUOR_TOOLS_SERVE_PAGE_H_
