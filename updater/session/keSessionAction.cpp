/*
 * Takes an action from construction through completion to deletion. finish stores the outcome
 * before it calls the client, and the done event is set separately afterwards, so a waiter wakes
 * only once the callback has returned. Of the two run functions, the asynchronous one leaves the
 * action in its slot for a later factory call to reap, while the blocking one waits, empties the
 * slot and deletes it.
 */
#include "updater/session/keSessionAction.h"

#include "updater/core/kePath.h"

KeSession::AsyncAction::AsyncAction(KeSession *s, int sl, int32_t id, IKestrun2Cb *cb)
    : session(s), slot(sl), requestId(id), callback(cb)
{
  done.set();
}

KeSession::AsyncAction::~AsyncAction() = default;

void KeSession::AsyncAction::begin()
{
  // Reset comes before started is set: factory deletes an action that is started with done set,
  // which the reverse order would briefly show.
  done.reset();
  started = true;
}

void KeSession::AsyncAction::finish(uint32_t r, void *d, void (*drop)(void *))
{
  result = r;
  data = d;
  dropData = drop;
  if (callback)
  {
    callback->onResult(requestId, this, r, d);
    return;
  }
  // An asynchronous request started without a callback: its data reaches nobody.
  if (asyncForm && data && dropData)
  {
    dropData(data);
    data = nullptr;
  }
}

void ke_drop_session_string(void *data) { static_cast<IKestrun2String *>(data)->release(); }
void ke_drop_binary(void *data) { static_cast<IKestrun2Binary *>(data)->release(); }

bool KeSession::GetKepVersionAction::build(const KePath &manifest)
{
  begin();
  std::string version = KeSession::readLocalKepVersion(manifest);
  if (version.empty())
    finish(7, nullptr);
  else
    finish(0, new KeBinary(std::vector<uint8_t>(version.begin(), version.end())), ke_drop_binary);
  done.set();
  return true;
}

// ---------------------------------------------------------------------------------
// Running a built action

void KeSession::dropAction(AsyncAction *action)
{
  {
    KeMutexLock guard(&lock);
    if (actions[action->slot] == action)
      actions[action->slot] = nullptr;
  }
  delete action;
}

uint32_t KeSession::waitAndTake(AsyncAction *action, void **out)
{
  while (!action->done.wait(-1))
  {
  }
  uint32_t result;
  void *data;
  void (*drop)(void *);
  {
    KeMutexLock guard(&lock);
    if (actions[action->slot] == action)
      actions[action->slot] = nullptr;
    result = action->result;
    data = action->data;
    drop = action->dropData;
  }
  delete action;
  // The caller gets the data only on result 0; with another result, or a null out, it is dropped
  // here.
  if (out && result == 0)
    *out = data;
  else if (data && drop)
    drop(data);
  return result;
}

uint32_t KeSession::runAsync(AsyncAction *action, bool started, KeAsyncCall *call)
{
  if (!started)
  {
    dropAction(action);
    return 0xFFFF;
  }
  call->action = action;
  return 0;
}

uint32_t KeSession::runBlocking(AsyncAction *action, bool started, void **data)
{
  if (!started)
  {
    dropAction(action);
    return 0xFFFF;
  }
  return waitAndTake(action, data);
}
