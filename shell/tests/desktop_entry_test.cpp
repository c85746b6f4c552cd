// The desktop entry's text: its Exec key as desktop tools read it back.
#include "core/desktop_entry.hpp"

#include <glib.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace kw::shell;

// The program an entry's Exec value starts, read as the desktop reads it: the value's own
// escapes first, then the argument quoting.
std::string program_read_back(const std::string& exec_value) {
  GKeyFile* file = g_key_file_new();
  const std::string text = "[Desktop Entry]\nExec=" + exec_value + " %U\n";
  std::string out = "<unreadable>";
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      out = argv[0];
      EXPECT_STREQ(argv[1], "%U");
    }
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(file);
  return out;
}

TEST(DesktopEntry, ExecIsQuotedOnlyWhereTheFormatAsks) {
  struct Case {
    std::string program, exec;
  };
  const Case cases[] = {
      // No reserved character: no quotes, which tools that look the program up would keep.
      {"/usr/bin/kestrelwing-mail", "/usr/bin/kestrelwing-mail"},
      {"/home/u/Apps/Kestrelwing_Mail-0.1.30.AppImage", "/home/u/Apps/Kestrelwing_Mail-0.1.30.AppImage"},
      {"/home/u/100%/mail", "/home/u/100%%/mail"},
      {"/home/u/K\xc3\xa4se/mail", "/home/u/K\xc3\xa4se/mail"},
      // Reserved characters: quoted, with `"`, `` ` ``, `$` and `\` escaped inside, and every
      // backslash then escaped once more as string values are.
      {"/opt/Kestrelwing Mail/mail", "\"/opt/Kestrelwing Mail/mail\""},
      {"/home/u/it's/mail", "\"/home/u/it's/mail\""},
      {"/home/u/$HOME/mail", "\"/home/u/\\\\$HOME/mail\""},
      {"/home/u/a\\b/mail", "\"/home/u/a\\\\\\\\b/mail\""},
      {"/home/u/say \"hi\"/m`x`", "\"/home/u/say \\\\\"hi\\\\\"/m\\\\`x\\\\`\""},
      {"/home/u/50% off;~/mail", "\"/home/u/50%% off;~/mail\""},
      {"/home/u/tab\there", "\"/home/u/tab\\there\""},
  };
  for (const auto& c : cases) {
    const std::string exec = desktop_exec_quote(c.program);
    EXPECT_EQ(exec, c.exec) << c.program;
    // A literal % is doubled in the file; the desktop undoes it when it expands the field codes.
    std::string expected = c.program;
    for (std::size_t at = expected.find('%'); at != std::string::npos; at = expected.find('%', at + 2))
      expected.insert(at, "%");
    EXPECT_EQ(program_read_back(exec), expected) << c.program;
  }
}

}  // namespace
