// Placing spawned tasks on the spawning worker.
#pragma once

namespace base::async {

// While one lives on a worker thread of a run time, the tasks that thread
// spawns onto that run time (through a handle, a task set or a join set) are
// placed on that worker rather than on the least loaded one: for a task that
// hands its work to the spawning task, so that each hand-off is a post on one
// thread, not a wake of another. Elsewhere (another thread, another run time's
// handle) it changes nothing. Not to be held across a suspension.
class SpawnOnThisWorker {
public:
  SpawnOnThisWorker();
  ~SpawnOnThisWorker();
  SpawnOnThisWorker(const SpawnOnThisWorker &) = delete;
  SpawnOnThisWorker &operator=(const SpawnOnThisWorker &) = delete;
};

} // namespace base::async
