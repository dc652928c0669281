// The texts of the service definitions: the systemd unit, the Upstart job and the OpenRC and SysV
// scripts. Every path and argument is escaped for the file's own syntax, so a blank or a quote in
// the executable's path stays part of the path.
#include <string_view>

#include "common/format/format.h"
#include "common/service/detail.h"

namespace gw::service::detail {
namespace {

// ExecStart= splits words at blanks, so a blank is written "\x20". Quotes and backslashes never
// get here (CheckDefinitionTexts). Both it and the condition expand "%" specifiers.
std::string systemdExecPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == ' ') {
      out += "\\x20";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// A condition's path is taken whole and never unescaped: "\x20" there would name another file,
// the condition would fail and the service would silently never start.
std::string systemdConditionPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string systemdArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// One word for a POSIX shell: single quotes, each inner quote closed, escaped and reopened.
std::string shellWord(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shellArguments(const Service& s) {
  std::string out;
  for (const std::string& a : s.config.Arguments) out += " " + shellWord(a);
  return out;
}

// A text in the double quotes of an Upstart stanza.
std::string upstartText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool hasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string CheckDefinitionTexts(const Service& s) {
  if (s.executable.empty() || s.executable[0] != '/') {
    return format::Sprintf("the executable's absolute path is unknown: %q", s.executable);
  }
  // A line break would end the value and start a line of the file's own making.
  if (hasControl(s.executable)) return format::Sprintf("executable path holds a control character: %q", s.executable);
  // systemd refuses an executable name holding them ("Executable name contains special
  // characters"), escaped or not, and the service would never start.
  if (s.system == InitSystem::Systemd && s.executable.find_first_of("\"'\\") != std::string::npos) {
    return format::Sprintf("systemd cannot start an executable whose path holds a quote or a backslash: %q",
                           s.executable);
  }
  if (hasControl(s.config.DisplayName) || hasControl(s.config.Description)) {
    return "service display name or description holds a control character";
  }
  for (const std::string& a : s.config.Arguments) {
    if (hasControl(a)) return format::Sprintf("service argument holds a control character: %q", a);
  }
  return "";
}

std::string SystemdUnit(const Service& s) {
  std::string exec = systemdExecPath(s.executable);
  for (const std::string& a : s.config.Arguments) exec += " " + systemdArgument(a);
  return format::Sprintf(
      "[Unit]\n"
      "Description=%s\n"
      "ConditionFileIsExecutable=%s\n"
      "\n"
      "[Service]\n"
      "StartLimitInterval=5\n"
      "StartLimitBurst=10\n"
      "ExecStart=%s\n"
      "Restart=always\n"
      "RestartSec=120\n"
      "EnvironmentFile=-/etc/sysconfig/%s\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      s.config.Description, systemdConditionPath(s.executable), exec, s.config.Name);
}

std::string UpstartJob(const Service& s) {
  // The quotes make Upstart hand the line to /bin/sh, which keeps a path with blanks whole.
  return format::Sprintf(
      "description %s\n"
      "\n"
      "start on runlevel [2345]\n"
      "stop on runlevel [!2345]\n"
      "\n"
      "respawn\n"
      "\n"
      "exec %s%s\n",
      upstartText(s.config.Description), shellWord(s.executable), shellArguments(s));
}

std::string OpenRCScript(const Service& s) {
  // openrc-run's default start evaluates "command" with eval and its stop splits it on blanks, so
  // a path with a blank cannot go through them: start and stop quote the path themselves.
  return format::Sprintf(
      "#!/sbin/openrc-run\n"
      "\n"
      "name=%s\n"
      "description=%s\n"
      "command=%s\n"
      "pidfile=%s\n"
      "\n"
      "depend() {\n"
      "\tneed net\n"
      "}\n"
      "\n"
      "start() {\n"
      "\tebegin \"Starting ${name}\"\n"
      "\tstart-stop-daemon --start --background --make-pidfile --pidfile \"${pidfile}\" \\\n"
      "\t\t--exec \"${command}\" --%s\n"
      "\teend $?\n"
      "}\n"
      "\n"
      "stop() {\n"
      "\tebegin \"Stopping ${name}\"\n"
      "\tstart-stop-daemon --stop --pidfile \"${pidfile}\" --exec \"${command}\"\n"
      "\teend $?\n"
      "}\n",
      shellWord(s.config.Name), shellWord(s.config.Description), shellWord(s.executable),
      shellWord("/run/" + s.config.Name + ".pid"), shellArguments(s));
}

std::string SysVScript(const Service& s) {
  return format::Sprintf(
      "#!/bin/sh\n"
      "### BEGIN INIT INFO\n"
      "# Provides:          %s\n"
      "# Required-Start:    $local_fs $network $remote_fs $syslog\n"
      "# Required-Stop:     $local_fs $network $remote_fs $syslog\n"
      "# Default-Start:     2 3 4 5\n"
      "# Default-Stop:      0 1 6\n"
      "# Short-Description: %s\n"
      "# Description:       %s\n"
      "### END INIT INFO\n"
      "\n"
      "name=%s\n"
      "cmd=%s\n"
      "pid_file=%s\n"
      "\n"
      "is_running() {\n"
      "\t[ -f \"$pid_file\" ] && kill -0 \"$(cat \"$pid_file\")\" >/dev/null 2>&1\n"
      "}\n"
      "\n"
      "case \"$1\" in\n"
      "start)\n"
      "\tif is_running; then\n"
      "\t\techo \"$name is already running\"\n"
      "\t\texit 0\n"
      "\tfi\n"
      "\techo \"Starting $name\"\n"
      "\t\"$cmd\"%s </dev/null >/dev/null 2>&1 &\n"
      "\techo $! >\"$pid_file\"\n"
      "\tif ! is_running; then\n"
      "\t\techo \"Unable to start $name\"\n"
      "\t\texit 1\n"
      "\tfi\n"
      "\t;;\n"
      "stop)\n"
      "\tif ! is_running; then\n"
      "\t\techo \"$name is not running\"\n"
      "\t\texit 0\n"
      "\tfi\n"
      "\techo \"Stopping $name\"\n"
      "\tkill \"$(cat \"$pid_file\")\"\n"
      "\tfor i in 1 2 3 4 5 6 7 8 9 10; do\n"
      "\t\tis_running || break\n"
      "\t\tsleep 1\n"
      "\tdone\n"
      "\tif is_running; then\n"
      "\t\techo \"$name has not stopped yet\"\n"
      "\t\texit 1\n"
      "\tfi\n"
      "\trm -f \"$pid_file\"\n"
      "\t;;\n"
      "restart)\n"
      "\t\"$0\" stop || exit 1\n"
      "\t\"$0\" start\n"
      "\t;;\n"
      "status)\n"
      "\tif is_running; then\n"
      "\t\techo \"$name is running\"\n"
      "\telse\n"
      "\t\techo \"$name is not running\"\n"
      "\t\texit 3\n"
      "\tfi\n"
      "\t;;\n"
      "*)\n"
      "\techo \"Usage: $0 {start|stop|restart|status}\"\n"
      "\texit 1\n"
      "\t;;\n"
      "esac\n"
      "exit 0\n",
      s.config.Name, s.config.DisplayName, s.config.Description, shellWord(s.config.Name),
      shellWord(s.executable), shellWord("/var/run/" + s.config.Name + ".pid"), shellArguments(s));
}

}  // namespace gw::service::detail
