// The workspace roles and what each may do, and the gate that turns a missing permission into the
// reason a blocked control shows.
export type WorkspaceRole = "Owner" | "Admin" | "Developer" | "Viewer";

const ALL: readonly WorkspaceRole[] = ["Owner", "Admin", "Developer", "Viewer"];
const OA: readonly WorkspaceRole[] = ["Owner", "Admin"];
const OAD: readonly WorkspaceRole[] = ["Owner", "Admin", "Developer"];

export const RolePermissions = {
  read: ALL,
  "manage:workspace": OA,
  "manage:team": OA,
  "manage:keys": OAD,
  "manage:domains": OA,
  "manage:webhooks": OAD,
  "send:email": OAD,
  "manage:broadcasts": OA,
  "manage:automations": OA,
  "manage:contacts": OA,
  "manage:segments": OA,
  "manage:suppressions": OA,
  "use:mailbox": OAD,
  "manage:mailboxes": OAD,
  "manage:sandboxes": OAD,
  "manage:templates": OAD,
  "manage:backups": OA,
} as const satisfies Record<string, readonly WorkspaceRole[]>;

export type Permission = keyof typeof RolePermissions;

export const PERMISSION_LOADING =
  "Checking your permissions. If you have access, this control will be ready in a moment.";

/** "A", "A and B", "A, B and C". */
function joinRoles(roles: readonly string[]): string {
  const named = roles.map((r) => `${r}s`);
  if (named.length <= 1) return named.join("");
  return `${named.slice(0, -1).join(", ")} and ${named[named.length - 1]}`;
}

/**
 * Null when the role may do it; else the reason the control is blocked. An absent role means the
 * user is still loading. A role the table does not know holds no permission.
 */
export function permissionGate(role: string | null | undefined, permission: Permission, action: string): string | null {
  if (role === null || role === undefined || role === "") return PERMISSION_LOADING;
  const roles: readonly string[] = RolePermissions[permission];
  if (roles.includes(role)) return null;
  return `Only ${joinRoles(roles)} can ${action}. Your role is ${role}.`;
}
