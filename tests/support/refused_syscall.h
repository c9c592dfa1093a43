#pragma once

namespace testsupport {

// From now on the kernel refuses process_vm_readv to this process, every thread of it and every
// child, with EPERM, as some sandboxes and container profiles do. For good: call it in a child
// only. True when the refusal is in force.
bool refuseProcessVmReadv();

}  // namespace testsupport
