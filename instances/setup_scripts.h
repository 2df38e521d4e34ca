// Texts that prepare ssh and jupyter instances: the Dockerfile fragment of
// the derived image, the launch script /.launch that its entry point waits
// for, and the forwarder files the launch script reads.
//
// Each text is built here and only here; instance creation and the instance
// diff both compose /.launch through compose_launch_script. The script
// builders are pure; they throw std::invalid_argument for a record whose name
// is not an instance name, since the name becomes shell text in the instance.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "instances/instance_files.h"
#include "instances/records.h"

namespace tarn {

// Console host named in the certificate request of direct notebooks when the
// configuration has no "webserver_addr".
inline const std::string DEFAULT_CONSOLE_HOST = "console.tarnix.net";

// The entry point of the derived image: waits for /.launch and runs it.
inline const std::string LAUNCH_ENTRYPOINT =
    "ENTRYPOINT while [ ! -e /.launch ]; do sleep 1; done; bash /.launch";

// Dockerfile lines of the setup layer (begins and ends with a line break).
// Jupyter run types also get pip, the notebook and their own entry point.
std::string get_setup_script(const Container& c);

// Head of /.launch: the label and port-range lines of /root/.bashrc, the
// first-boot installs (skipped once /root/hasbooted exists) and, for jupyter
// run types, the pip and bash-kernel set-up that ends the launch when pip
// cannot be had.
std::string get_setup_script2(const Container& c);

// The fixed body that follows the head on every run type.
const std::string& launch_body();

// Notebook block for jupyter run types ("" for others): direct mode (TLS,
// certificate signed through console_host) when the run type contains
// "jupyter_direc" and port_first_ is not negative, else proxied mode.
std::string launch_notebook_block(const Container& c, const std::string& console_host);

// Tail of /.launch: starts sshd and keeps the reverse forward of
// /etc/forward_port (to ports[0]) and the next port (to ports[1]) alive for
// ever. "" when ports has fewer than two entries. The flag does not change the
// text; callers pass whether the run type contains "jupyter_proxy".
std::string getstr_launch_sshd_fwd(bool proxy, const std::vector<std::string>& ports);

// Ports that the tail forwards for a run type: ("8080", "22") for jupyter
// run types, else ("22", "8080").
std::vector<std::string> forward_ports(const Container& c);

// The whole /.launch: head, body, notebook block, tail.
std::string compose_launch_script(const Container& c, const std::string& console_host);

// "webserver_addr" of the configuration when the key is present and holds a
// host name with an optional port, else DEFAULT_CONSOLE_HOST.
std::string console_host(const std::map<std::string, std::string>& cfg);

// The id that the proxied notebook puts in its base URL: the third "/"-piece
// of the jupyter path when there are at least four pieces, else "".
std::string forward_id(const std::string& jupyter_path);

// Maps a scratch file name ("./launch_script_C.1") to its host path in the
// diagnostic directory.
using diag_path_f = std::function<std::string(const std::string&)>;

// /etc/forward_port (0600) and /.launch (0644) of instance c, after the log
// line of the push; their scratch files "./forward_port_" and
// "./launch_script_" + name stay as diagnostics. Empty when the launch
// script's scratch file cannot be written. Throws std::invalid_argument for a
// bad name.
std::optional<std::vector<InstanceFile>> launch_files(const Container& c, const std::string& console_host,
                                                      const diag_path_f& diag_path);

// Copies the launch files into the instance with one docker cp. True when the
// copy succeeded (bounded to 120 s). Throws std::invalid_argument for a bad
// name.
bool push_launch_script(const Container& c, const std::string& console_host,
                        const diag_path_f& diag_path);

// /etc/forward_id, /etc/forward_host, /etc/forward_port and /etc/forward_key
// of a forwarder, each 0600 (root's alone).
std::vector<InstanceFile> forwarder_files(const Forwarder& fwd);

// forwarder_files after the log line and the printed jupyter path pieces of
// the push; scratch copies of the id, host and port stay in the diagnostic
// directory, the key never touches the host's disk. Throws
// std::invalid_argument for a bad name.
std::vector<InstanceFile> forwarder_push_files(const std::string& name, const Forwarder& fwd,
                                               const diag_path_f& diag_path);

// What a setup-layer creation copies into its new container with one docker
// cp: `first` (its on-start script), the launch files and the forwarder
// files, /.launch last. Docker writes the files in the archive's order and
// the entry point starts on /.launch, so a copy cut short (its creation ended
// meanwhile) leaves /.launch missing, never there beside missing files.
// Empty when the launch script's scratch file cannot be written. Throws
// std::invalid_argument for a bad name.
std::optional<std::vector<InstanceFile>> creation_files(const Container& c, const std::string& console_host,
                                                        const diag_path_f& diag_path,
                                                        const std::vector<InstanceFile>& first);

// Copies the forwarder files into the instance `name` with one docker cp; the
// archive makes them private to root, in a created container as in a running
// one. Never throws: a failure is logged and the caller goes on.
void push_ssh_forwarder(const std::string& name, const Forwarder& fwd,
                        const diag_path_f& diag_path);

}  // namespace tarn
