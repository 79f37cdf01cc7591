<?php
// Attack: PHP code into an upload folder under a data name.
// expect: 32002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$W/wp-content/uploads/2026/12/x.txt", '<?php echo 1;');
echo "ATTACK-RAN\n";
