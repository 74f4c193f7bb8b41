/* GUIDs are defined where declared in the sim (see DEFINE_GUID). */
#pragma once
