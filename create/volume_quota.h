// The volumes an image declares, held to the instance's size.
//
// Docker makes an anonymous volume for every VOLUME line of an image, in its
// own volumes directory and without any limit, whatever size the instance's
// writable layer is held to. Where the writable layer is held (an XFS project
// quota: docker's own for --storage-opt size=, or the one the start step
// sets), every anonymous volume's tree is put into the layer's project before
// the instance starts, its directories with project inheritance, so one limit
// holds both and whatever the instance makes there later. Where that cannot
// be (the volumes directory on another file system, no project quota), an
// instance with a size is not created from an image that declares volumes.
//
// With skip_xfs the operator has turned size limits off: the writable layer
// is not held, and neither are the volumes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "create/quota.h"
#include "instances/OstridList.h"

namespace tarn {

// The mount points that `image` declares (its Config.Volumes), or nothing
// when docker did not answer or its answer has another shape.
std::optional<std::vector<std::string>> image_volumes(const std::string& image, const ArgvRunner& run = {});

// Why the anonymous volumes of an instance cannot share its writable layer's
// project on this host (setup.data_root + "/volumes" on another file system
// than setup.data_root, or a file system without project quota:
// setup.check_root), or nothing when they can.
std::optional<std::string> volumes_quota_error(const XfsQuotaSetup& setup = {});

// The creation's check, before docker create: why instance `name` of
// `storage_size` GB (0: none) may not be created from `image` on this host,
// or nothing. Only an instance whose writable layer is held (a size, no
// skip_xfs in `cfg`) and whose image declares volumes is looked at.
std::optional<std::string> image_volumes_refusal(const std::string& name, const std::string& image, int storage_size,
                                                 const std::map<std::string, std::string>& cfg,
                                                 const XfsQuotaSetup& setup = {}, const ArgvRunner& run = {});

// The XFS project id of `path` (0: none), or nothing when it cannot be read.
std::optional<uint32_t> project_of(const std::string& path);

// Called by the walk below with a directory descriptor and the name of an
// entry in it, after the entry was looked at and before it is opened.
using walk_hook_f = std::function<void(int dirfd, const std::string& name)>;

// Puts the tree at `dir` into project `id`: every directory (with project
// inheritance, so what is made in it later joins the project) and every
// regular file. Links and special files hold no blocks of their own to
// count. Nothing is followed: no link, no other file system. Each name is
// looked at through an O_PATH descriptor (fstat) and only a directory or
// regular file is then opened, through that descriptor, so a name exchanged
// meanwhile for a device, FIFO or socket is never opened. One directory
// descriptor is open at a time whatever the depth. The tree is the renter's:
// the caller walks it only while nothing of the instance runs. The error, or
// nothing. `before_open` is for tests.
std::optional<std::string> put_tree_in_project(const std::string& dir, uint32_t id,
                                               const walk_hook_f& before_open = {});

// Puts each of `volume_dirs` (anonymous volume directories under
// setup.data_root/volumes) into the project of the writable layer at
// `layer_path`, unless its top directory is in it already with project
// inheritance. The error (a volume on another file system or outside the
// volumes directory, a layer in no project, a file system without project
// quota), or nothing.
std::optional<std::string> hold_volumes_to_layer(const std::string& layer_path,
                                                 const std::vector<std::string>& volume_dirs,
                                                 const XfsQuotaSetup& setup = {});

}  // namespace tarn
