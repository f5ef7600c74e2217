-- The requests' times moved to whole hundredths of a day before midnight, so
-- that two databases loaded moments apart hold the same times (the Windows
-- program and the Linux worker compared on the same data).
SET SQL DIALECT 1;

UPDATE EKSPHEAD SET DATA = CAST('TODAY' AS DATE) - CAST(CAST('NOW' AS DATE) - DATA AS NUMERIC(9,2));

COMMIT;
