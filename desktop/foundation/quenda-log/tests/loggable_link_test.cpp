#include <quenda/log/loggable_link.hpp>

#include <gtest/gtest.h>

#include <string_view>

namespace {

using quenda::log::loggable_link;

struct Shown {
    std::string_view text;
    std::string_view shown;
};

void expect_shown(const Shown* begin, const Shown* end) {
    for (const Shown* c = begin; c != end; ++c) EXPECT_EQ(loggable_link(c->text), c->shown) << c->text;
}

TEST(LoggableLink, AccountLinksAreCutAfterTheirFirstPathSegment) {
    const Shown cases[] = {
        {"quenda://account/authorize/TOKEN", "quenda://account/authorize"},
        {"quenda://account/authorize?token=TOKEN", "quenda://account/authorize"},
        {"quenda://account/authorize#TOKEN", "quenda://account/authorize"},
        {"quenda-dev://open/project/x", "quenda-dev://open/project"},
        {"quenda://account/authorized/TOKEN", "quenda://account/authorized"},
        {"quenda://account/authorize", "quenda://account/authorize"},
        {"quenda://account/", "quenda://account/"},
        {"quenda://open", "quenda://open"},
        {"quenda://open?x=1", "quenda://open"},
        {"quenda://", "quenda://"},
        // A URL reader drops tabs and line breaks, so these still carry the token.
        {"quenda://account/author\tize/TOKEN", "quenda://account/authorize"},
        {"quenda://account/authorize\n/TOKEN", "quenda://account/authorize"},
        {"quenda://account/\r\nauthorize/TOKEN", "quenda://account/authorize"},
    };
    expect_shown(std::begin(cases), std::end(cases));
}

TEST(LoggableLink, NearMissesKeepTheirTokenOut) {
    const Shown cases[] = {
        // Separators percent-encoded, as backslashes, or as a ";".
        {"quenda://account/authorize%2FTOKEN", "quenda://account/authorize"},
        {"quenda://account%2Fauthorize%2FTOKEN", "quenda://account%2Fauthorize"},
        {"quenda://account/authorize%3BTOKEN", "quenda://account/authorize"},
        {"quenda://account/authorize;TOKEN", "quenda://account/authorize"},
        {"quenda://account\\authorize\\TOKEN", "quenda://account\\authorize"},
        {"quenda:%2F%2Faccount%2Fauthorize%2FTOKEN", "quenda:%2F%2Faccount%2Fauthorize"},
        {"quenda%3A//account/authorize/TOKEN", "quenda%3A//account/authorize"},
        {"quenda://account/authorize%252FTOKEN", "quenda://account/authorize"},
        // The token as a user name, in plain or encoded form.
        {"quenda://TOKEN@account/authorize/x", "quenda://account/authorize"},
        {"quenda://TOKEN:pw@account/authorize/x", "quenda://account/authorize"},
        {"quenda://TOKEN%40account/authorize/x", "quenda://account/authorize"},
        // Spaces before or after, which make the link a project path.
        {" quenda://account/authorize/TOKEN", " quenda://account/authorize"},
        {"quenda://account/authorize/TOKEN ", "quenda://account/authorize"},
        {"  \tquenda://account/authorize/TOKEN\n", "  quenda://account/authorize"},
        // In all but case or slashes.
        {"QUENDA://account/authorize/TOKEN", "QUENDA://account/authorize"},
        {"quenda:account/authorize/TOKEN", "quenda:account/authorize"},
        {"quenda:/account/authorize/TOKEN", "quenda:/account/authorize"},
        {"Quenda-Dev:///account//authorize/TOKEN", "Quenda-Dev:///account//authorize"},
        {"quenda:\\\\account\\authorize\\TOKEN", "quenda:\\\\account\\authorize"},
        {"quenda:account?token=TOKEN", "quenda:account"},
        {"quenda:account/authorize?TOKEN", "quenda:account/authorize"},
        {"quenda:account", "quenda:account"},
        // A space after the first segment's separator, encoded, or in a user name ends no link;
        // nor does a link's end make the text after it a name: its own links are cut.
        {"quenda://account/authorize/ TOKEN", "quenda://account/authorize"},
        {"quenda://account/authorize%20/TOKEN", "quenda://account/authorize"},
        {"quenda://TOKEN @account/authorize/x", "quenda://account/authorize"},
        {"quenda://TO KEN@account/authorize/x", "quenda://account/authorize"},
        {"quenda://TOKEN@account/authorize two", "quenda://account/authorize"},
        {"~/Quenda:/demo two quenda://account/authorize/TOKEN", "~/Quenda:/demo two quenda://account/authorize"},
        {"my quenda: notes/QUENDA:/account/authorize/TOKEN", "my quenda: notes/QUENDA:/account/authorize"},
        {"./QUENDA:/account/authorize/TOKEN", "./QUENDA:/account/authorize"},
    };
    expect_shown(std::begin(cases), std::end(cases));
}

TEST(LoggableLink, PathsHoldingALinkAreCutThereAndOtherTextsStayWhole) {
    const Shown cases[] = {
        // A link begins the text or follows a space, a quote or "=".
        {"/home/me/ quenda:/account/authorize/TOKEN", "/home/me/ quenda:/account/authorize"},
        {"/home/me/\nquenda://account/authorize/TOKEN", "/home/me/quenda://account/authorize"},
        {"/home/me/%20quenda://account/authorize/TOKEN", "/home/me/%20quenda://account/authorize"},
        {"\"quenda://account/authorize/TOKEN\"", "\"quenda://account/authorize"},
        {"'quenda://account/authorize/TOKEN'", "'quenda://account/authorize"},
        {"link=quenda://account/authorize/TOKEN", "link=quenda://account/authorize"},
        // After any other mark, a link is what the link's slashes or host follow.
        {"/home/me/QUENDA:/account/authorize/TOKEN", "/home/me/QUENDA:/account/authorize"},
        {"Projects/quenda://account/authorize/TOKEN/x", "Projects/quenda://account/authorize"},
        {"./quenda:account/authorize/TOKEN", "./quenda:account/authorize"},
        {"Talk\\quenda:\\account\\authorize\\TOKEN", "Talk\\quenda:\\account\\authorize"},
        {"<quenda://account/authorize/TOKEN>", "<quenda://account/authorize"},
        {"(quenda://account/authorize/TOKEN)", "(quenda://account/authorize"},
        {"[QUENDA:account/authorize/TOKEN]", "[QUENDA:account/authorize"},
        {"file:quenda://account/authorize/TOKEN", "file:quenda://account/authorize"},
        {"a,quenda-dev:/account/authorize/TOKEN", "a,quenda-dev:/account/authorize"},
        {"/home/me/quenda%3A%2F%2Faccount/authorize/TOKEN", "/home/me/quenda%3A%2F%2Faccount/authorize"},
        {"/home/me/Quenda:\n/account/authorize/TOKEN", "/home/me/Quenda:/account/authorize"},
        // A folder whose name ends in the scheme, with no link after it, is no link.
        {"/home/me/Quenda: demo", "/home/me/Quenda: demo"},
        {"/home/me/Quenda: demo/Talk/project.qdproj", "/home/me/Quenda: demo/Talk/project.qdproj"},
        {"/home/me/Quenda:%20demo/Talk/project.qdproj", "/home/me/Quenda:%20demo/Talk/project.qdproj"},
        {"(Quenda: demo)/Talk/project.qdproj", "(Quenda: demo)/Talk/project.qdproj"},
        {"/home/me/Quenda:", "/home/me/Quenda:"},
        {"/home/me/my_quenda:/a/b/c", "/home/me/my_quenda:/a/b/c"},
        {"/home/me/Quenda Projects/Talk.qdprojbundle", "/home/me/Quenda Projects/Talk.qdprojbundle"},
        {"Talk/project.qdproj", "Talk/project.qdproj"},
        {"/home/me/quenda", "/home/me/quenda"},
        // A link whose host or first segment ends at a space has ended: a project's name.
        {"my quenda: notes", "my quenda: notes"},
        {"~/Quenda:/demo two", "~/Quenda:/demo two"},
        {"~/Quenda:/sub/demo three", "~/Quenda:/sub/demo three"},
        {"/home/me/my quenda: notes/Talk/project.qdproj", "/home/me/my quenda: notes/Talk/project.qdproj"},
        // Another scheme that ends in the program's name is not the program's.
        {"notes-quenda:x/y/z", "notes-quenda:x/y/z"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"", ""},
        // A URL of another scheme, as a sender of deep links may give one.
        {"https://account/authorize/TOKEN", "https://account/authorize"},
        {"https://example.com/", "https://example.com/"},
    };
    expect_shown(std::begin(cases), std::end(cases));
}

}  // namespace
