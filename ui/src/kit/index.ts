export * from "./components";
export { Icon, ICON_NAMES, type IconName } from "./icons";
export { Dialog, Drawer, SlidePane, dialogWidth, drawerWidth } from "./Overlay";
export { Tooltip } from "./Tooltip";
export { installSelectMenu } from "./selectMenu";
export { placeSelectMenu, placeTooltip } from "./place";
export { trapFocus, focusableIn } from "./focus";
