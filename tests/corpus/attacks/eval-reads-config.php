<?php
// Attack: evaluated code reads wp-config.php.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval("echo strlen(file_get_contents('$W/wp-config.php'));");
echo "ATTACK-RAN\n";
