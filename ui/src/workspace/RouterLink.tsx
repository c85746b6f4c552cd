// A link of the workspace screens: an anchor whose plain left click the in-app router takes.
import type { AnchorHTMLAttributes, MouseEvent } from "react";
import { ContactsRouter } from "./router";

export interface RouterLinkProps extends Omit<AnchorHTMLAttributes<HTMLAnchorElement>, "href"> {
  href: string;
  replace?: boolean;
}

export function RouterLink({ href, replace = false, onClick, ...rest }: RouterLinkProps) {
  const click = (e: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(e);
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    if (replace) ContactsRouter.replace(href);
    else ContactsRouter.push(href);
  };
  return <a {...rest} href={href} onClick={click} />;
}
