export * from "./components";
export { Icon, ICON_NAMES } from "./icons";
export { Dialog, Drawer, SlidePane, dialogWidth, drawerWidth, SLIDE_MS } from "./Overlay";
export { Tooltip, TOOLTIP_OPEN_MS, TOOLTIP_CLOSE_MS } from "./Tooltip";
export { installSelectMenu } from "./selectMenu";
export { placeSelectMenu, placeTooltip } from "./place";
export { trapFocus, focusableIn } from "./focus";
