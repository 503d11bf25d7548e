// A recording file manager on the session bus for the opener tests: owns
// org.freedesktop.FileManager1, appends "ShowItems <uri>" for each shown item to the file named
// by its argument, prints "ready" once it owns the name, and ends when its standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "stdin_loop.hpp"

namespace {

constexpr char introspection[] = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
  </interface>
</node>)";

std::string record_path;
GDBusNodeInfo* node = nullptr;

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer) {
  GVariantIter* uris = nullptr;
  const gchar* startup = nullptr;
  g_variant_get(params, "(as&s)", &uris, &startup);
  if (FILE* f = std::fopen(record_path.c_str(), "a")) {
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri)) std::fprintf(f, "%s %s\n", method, uri);
    std::fclose(f);
  }
  g_variant_iter_free(uris);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  record_path = argv[1];
  node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, gpointer) {
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::puts("ready");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer) { std::exit(1); }, nullptr, nullptr);
  norvel::test::run_until_stdin_closes();
  return 0;
}
