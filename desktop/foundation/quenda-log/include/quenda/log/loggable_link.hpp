#pragma once

#include <string>
#include <string_view>

namespace quenda::log {

// A text as a log line may show it when it may hold a link of the program's own schemes
// ("quenda:", "quenda-dev:", in any case): an account link carries its login token after its
// first path segment, so from such a link on the text is cut after the scheme, the host and
// the first path segment, whatever separates them ("/" or "\", as many as there are). The
// link counts where its scheme begins the text or follows a space, a quote or "=" (a project
// path after spaces, a quoted link), and where it follows another mark ("/", "<", "(", ...)
// with the link's slashes or host after it ("dir/quenda:/account/...", "<quenda://...>"); not
// where it ends a word ("notes-quenda:") or where no link follows it ("/home/me/Quenda: demo"
// comes whole). A link whose host or first path segment ends at a space (as written, not
// encoded) and has no user name has ended there: it is shown whole, and the text after it is
// read for links of its own ("my quenda: notes", "~/Quenda:/sub/demo three" come whole). The
// text is read as a URL reader takes it:
// percent-encoded bytes decoded (an encoded "/" or ";" ends a segment as a plain one does),
// tabs and line breaks dropped, a user name before "@" left out. A text that begins with a URL
// of any other scheme and "//" (what a deep link's sender may hand over) is cut the same way.
// What is kept is shown as written; any other text comes whole.
[[nodiscard]] std::string loggable_link(std::string_view text);

}  // namespace quenda::log
