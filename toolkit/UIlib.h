// The window toolkit in one include: strings, controls, layouts, windows and
// the unzip operations.
#pragma once

#include "toolkit/UIContainer.h"
#include "toolkit/UIControl.h"
#include "toolkit/UIDialogBuilder.h"
#include "toolkit/UILabel.h"
#include "toolkit/UIManager.h"
#include "toolkit/UIString.h"
#include "toolkit/UIWindow.h"
#include "toolkit/Unzip.h"
