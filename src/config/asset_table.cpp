// TEMPORARY: asset table comes here.
