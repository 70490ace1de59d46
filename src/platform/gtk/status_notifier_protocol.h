/*
 * Gives both ends of the D-Bus conversation one spelling of each bus name, object path and
 * interface, plus the XML describing the item's properties, methods and signals. An item claims a
 * name built from the prefix, serves its item and menu objects there, and registers with the
 * watcher.
 */
#pragma once

// Names and paths of the status-area item protocol, shared by the item and its tests.
namespace corvanta::platform::sni {

// Bus name to watch for an owner; it has the same text as the interface below, but one finds the
// process and the other selects the methods called on it.
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// Not a whole bus name: the item's process id and a number follow, so process 4321 with number 2
// gives org.kde.StatusNotifierItem-4321-2.
inline constexpr const char* kItemNamePrefix = "org.kde.StatusNotifierItem";
// Must stay equal to the interface name in kItemIntrospection, since GDBus looks an interface up
// in parsed XML by its exact name.
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// The item's Menu property has type "o", so a value sent there must be a valid object path: a
// leading slash and no trailing one.
inline constexpr const char* kMenuPath = "/MenuBar";

// The item interface as the protocol defines it.
inline constexpr const char kItemIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace corvanta::platform::sni
