#include "cmd/kivet/usage.h"

#include <string_view>

#include "share/clientconfig/config.h"

namespace kivet {

namespace {
constexpr const char* kUsage = R"(
  Usage: kivet [options] [<server> [remote] [remote] [remote] ...]

  <server>, kivetd server address. Mandatory IP address and port divided by a colon, unless --config(-c) is used.

  <remote>s are remote connections tunneled through the server, each of
  which come in the form:

    <local-interface>:<local-port>:<remote-host>:<remote-port>

  or

    <remote-host>:<remote-port>

  sharing <remote-host>:<remote-port> from the client to the server's <local-interface>:<local-port>.
  When the local part is left out, the server picks a free port of its own.
  A tunnel may end in /udp or /tcp+udp to forward UDP or both protocols; the default is TCP.

    example remotes

      3389
      example.com:3000
      3000:example.net:80
      192.168.0.5:3000:example.net:80
      53/udp

  Examples:

    kivet --auth=clientAuthId:password 10.0.0.1:8080 3389

    kivet --auth=clientAuthId:password --scheme=rdp 10.0.0.1:8080 3389 3000:192.168.0.7:22

    kivet -c kivet.conf

  Options:

    --fingerprint, Strongly recommended fingerprint string to perform host-key validation
    against the server's public key. You may provide just a prefix of the key or the entire
    string. Fingerprint mismatches will close the connection.
    Defaults to the environment variable KIVET_FINGERPRINT, else empty.

    --auth, Required client authentication credentials in the form "<client-auth-id>:<password>".
    Defaults to the environment variable KIVET_AUTH, else empty.

    --keepalive, An optional keepalive interval. Since the underlying transport is HTTP, in many
    instances we'll be traversing through proxies, often these proxies will close idle
    connections. You must specify a time with a unit, for example '30s' or '2m'. 0 turns the
    keepalive off. Defaults to '3m'.

    --max-retry-count, Maximum number of times to retry before exiting.
    Defaults to unlimited (-1).

    --max-retry-interval, Maximum wait time before retrying after a disconnection.
    Values under 1 second become 5 minutes. Defaults to 5 minutes.

    --proxy, An optional HTTP CONNECT or SOCKS5 proxy which will be used to reach the kivetd
    server. Authentication can be specified inside the URL.
    For example, http://admin:password@my-server.com:8081
            or: socks://admin:password@my-server.com:1080

    --header, Set a custom header in the form "HeaderName: HeaderContent". Can be used
    multiple times. (e.g. --header "Foo: Bar" --header "Hello: World")

    --hostname, Optionally set the 'Host' header (defaults to the host found in the server url).

    --use-system-id, By default the client id is the machine id of the host. Set
    --use-system-id=false to disable it. Ignored when --id is given. Defaults to true.

    --id, An optional client id. Defaults to empty, which with --use-system-id takes the
    machine id.

    --use-hostname, By default the client name is the host name of the machine. Set
    --use-hostname=false to disable it. Ignored when --name is given. Defaults to true.

    --name, An optional client name. Defaults to empty, which with --use-hostname takes the
    host name.

    --tag, -t, Optional free text attributes of the client. Can be used multiple times.
    (e.g. --tag "Windows" --tag "Office Berlin"). Defaults to none.

    --allow-root, Marks the client as allowed to run as root or administrator; reported to the
    server only. Defaults to false.

    --service, Manages the client as a service: install, uninstall, start or stop.
    The service reads its configuration from the file of --config. Defaults to empty.

    --service-user, The user the service runs as. Accepted and not used on this platform.
    Defaults to 'kivet'.

    --log-level, Specify log verbosity: 'error', 'info' or 'debug'. Defaults to 'info'.

    --log-file, -l, Specifies a log file path. Defaults to standard output.

    --remote-commands-enabled, Enables the execution of remote commands. Defaults to true.

    --remote-scripts-enabled, Enables the execution of remote scripts. Needs remote commands
    to be enabled. Defaults to false.

    --data-dir, Directory of the scripts, the received files and the state of the client.
    Defaults to '@DATA_DIR@'.

    --remote-commands-send-back-limit, Limits the size of the command output, for standard
    output and standard error each, sent back to the server. Defaults to 4194304 bytes.

    --updates-interval, How often the pending operating system updates are summarised.
    Defaults to 4h.

    --fallback-server, A server to connect to when the main server cannot be reached.
    Can be used multiple times; tried in the order given. Defaults to none.

    --server-switchback-interval, How often to try the main server while connected to a
    fallback server. Defaults to 2m.

    --monitoring-enabled, Enables the monitoring of the host. Defaults to true.

    --monitoring-interval, How often the monitoring measurements are sent.
    Values under 60s become 60s. Defaults to 60s.

    --monitoring-fs-type-include, File-system type whose mount points are measured. Can be used
    multiple times. Defaults to ext3, ext4, xfs, jfs, ntfs, btrfs, hfs, apfs, exfat, smbfs, nfs.

    --monitoring-fs-path-exclude, Mount point path or glob pattern left out of the measurements.
    Can be used multiple times. Defaults to none.

    --monitoring-fs-path-exclude-recurse, Also leaves out the mount points below an excluded
    path. Defaults to false.

    --monitoring-fs-identify-mountpoints-by-device, Measures each device only once, at its first
    mount point. Defaults to true.

    --monitoring-pm-enabled, Enables the process list of the measurements. Defaults to true.

    --monitoring-pm-kerneltasks-enabled, Includes kernel tasks in the process list.
    Defaults to true.

    --monitoring-pm-max-number-processes, Maximum number of processes in the process list.
    Defaults to 500.

    --monitoring-net-lan, The LAN card to measure, given twice: its name, then its maximum
    speed (e.g. --monitoring-net-lan eth0 --monitoring-net-lan 1000).
    Defaults to none.

    --monitoring-net-wan, The WAN card to measure, in the same form as --monitoring-net-lan.
    Defaults to none.

    --scheme, Scheme of the service behind every command-line tunnel, for example 'http',
    'rdp' or 'vnc'. Defaults to empty.

    --enable-reverse-proxy, Asks the server to put an HTTPS reverse proxy in front of every
    command-line tunnel. Defaults to false.

    --host-header, The fixed 'Host' header the reverse proxy sends. Needs
    --enable-reverse-proxy. Defaults to empty.

    --config, -c, Configuration file path, read as TOML. Defaults to 'kivet.conf' in the
    working directory when that file exists.

    --help, -h, This help text.

    --version, -v, Prints the version and exits.

  Environment Variables:

    KIVET_AUTH
      Default of --auth.

    KIVET_FINGERPRINT
      Default of --fingerprint.

  Signals:

    SIGUSR2 writes one line of process statistics (running tasks, memory in use) to the log.
    SIGHUP stops the client, like SIGINT and SIGTERM.

)";

void replaceAll(std::string& s, std::string_view what, const std::string& with) {
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size())) {
    s.replace(p, what.size(), with);
  }
}
}  // namespace

std::string UsageText() {
  std::string s = kUsage;
  replaceAll(s, "@DATA_DIR@", DefaultDataDir());
  return s;
}

}  // namespace kivet
