// The lowest layer of the layering fixture.
#pragma once
