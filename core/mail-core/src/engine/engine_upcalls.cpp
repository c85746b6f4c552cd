// The calls the lower modules make into the modules above them, put together by the engine,
// which stands above all of them. Each lower module declares what it needs as its `Upcalls`
// table (auth: the workspace sign-in, push and the sync loop around sign-in and sign-out; view:
// the tasks a change of view wakes; sync: the live streams and the push registration a cycle
// asks about; list: the composer's rows of a first page; changes and compose: the draft
// pushes; compose: the sent folder's pass after a send) and includes none of those modules'
// headers. The steps after a sign-in (address
// refresh, account sync, push registration) are composed here too; tests may replace them.
#include "addresses/addresses.hpp"
#include "auth/auth.hpp"
#include "changes/changes.hpp"
#include "compose/compose.hpp"
#include "draft_sync/draft_sync.hpp"
#include "list/list.hpp"
#include "live/live.hpp"
#include "push/push.hpp"
#include "sync/sync.hpp"
#include "view/view.hpp"
#include "workspace/workspace.hpp"

namespace kw::auth {
namespace {

void refresh_addresses(Engine& engine, const std::string& account_id, std::stop_token stop) {
  (void)refresh_account_addresses(engine, account_id, stop);
}

void sync_account(Engine& engine, const std::string& account_id, std::stop_token stop) {
  (void)sync::sync_account(engine, account_id, stop);
}

void register_push(Engine& engine, const std::string& account_id, std::stop_token stop) {
  (void)push::register_push_device(engine, account_id, stop);
}

AfterSignInSteps g_steps{
    .refresh_addresses = refresh_addresses, .sync_account = sync_account, .register_push = register_push};

}  // namespace

AfterSignInSteps& after_sign_in_steps() { return g_steps; }

const Upcalls upcalls{
    .sign_in_workspace = workspace::sign_in_workspace,
    .workspace_mfa_step = workspace::mfa_step,
    .renew_operator_session = workspace::renew_operator_session,
    .unregister_push = push::unregister_device,
    .wake_sync = sync::wake,
};

}  // namespace kw::auth

namespace kw::view {
const Upcalls upcalls{.wake_sync = sync::wake, .wake_live = live::wake};
}  // namespace kw::view

namespace kw::sync {
const Upcalls upcalls{.all_connected = live::all_connected, .register_push_device = push::register_push_device};
}  // namespace kw::sync

namespace kw::compose {
const Upcalls upcalls{.push_draft = draft_sync::push_draft,
                      .nothing_to_push = draft_sync::nothing_to_push,
                      .settle_push_in_flight = draft_sync::settle_push_in_flight,
                      .sync_folder = sync::sync_folder};
}  // namespace kw::compose

namespace kw::changes {
const Upcalls upcalls{.push_draft = draft_sync::push_draft, .nothing_to_push = draft_sync::nothing_to_push};
}  // namespace kw::changes

namespace kw::list {
const Upcalls upcalls{.local_draft_rows = compose::local_draft_rows, .outbox_rows = compose::outbox_rows};
}  // namespace kw::list
